-- Converts full-width characters to half-width; the mapping lives in a module next to this
-- file to show how a plug-in splits its code.
local fullwidth = require("fullwidth")

function main(text)
    return fullwidth.to_half(text)
end
