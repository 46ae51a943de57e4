-- Trims the text and collapses every run of white space into one blank.
-- Besides ASCII white space, the ideographic space U+3000 and the no-break space U+00A0 count.

local ideographic_space = "\227\128\128" -- U+3000
local no_break_space = "\194\160"        -- U+00A0

function main(text)
    local s = text:gsub(ideographic_space, " "):gsub(no_break_space, " ")
    s = s:gsub("%s+", " ")
    s = s:gsub("^ ", ""):gsub(" $", "")
    return s
end
