-- For the man pages: no automatic hyphenation, and the hyphens of a word that starts with "-" (an
-- option such as --tail or -h) and of code are written as minus signs, so that a line never
-- breaks inside an option, a file name or a command, and each reads as it is typed.
local function roff(text)
  return '\\&' .. text:gsub('\\', '\\e'):gsub('%-', '\\-')
end

function Str(el)
  if el.text:match('^%-') then
    return pandoc.RawInline('man', roff(el.text))
  end
end

function Code(el)
  if el.text:find('-', 1, true) then
    return pandoc.RawInline('man', '\\f[V]' .. roff(el.text) .. '\\f[R]')
  end
end

function Pandoc(doc)
  table.insert(doc.blocks, 1, pandoc.RawBlock('man', '.nh'))
  return doc
end
