-- Full-width forms U+FF01..U+FF5E map to ASCII U+0021..U+007E (an offset of 0xFEE0) and the
-- ideographic space U+3000 to a blank. Works on the UTF-8 bytes, so text that is not valid
-- UTF-8 passes through unchanged instead of raising an error.
local M = {}

local function half(b2, b3)
    local code = 0xF000 | ((b2:byte() & 0x3F) << 6) | (b3:byte() & 0x3F)
    if code >= 0xFF01 and code <= 0xFF5E then
        return string.char(code - 0xFEE0)
    end
    return nil -- keep the original bytes
end

function M.to_half(text)
    local s = text:gsub("\239([\188\189])([\128-\191])", half)
    s = s:gsub("\227\128\128", " ")
    return s
end

return M
