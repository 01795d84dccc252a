-- vyk.Config.Base: the security configuration of a domain, kept in the domain's own Lua
-- state. The module's value makes a configuration object holding one XML document (root
-- element SecurityConfiguration), queried by paths in a small XPath form:
--
--   ""  or "/"                      the document
--   /A/B/C                          the first element C under B under the root A
--   /A/B[@name='value']/C           steps may carry predicates: [@name='v'], [@name="v"],
--   /A/B[2]                         [@name] (has the attribute) and [N] (the N-th match)
--   /A/B/@name                      (Fetch_Internal only) the attribute's value
--
-- Paths and values are data: they are parsed here, never run, so quotes in a value only
-- end that value where the path's grammar says so (a value cannot hold its own quote).
--
-- obj:Store_Internal(xml) -> true | false, message   parse and keep the document
-- obj:Clear(xml)          -> true                    forget it
-- obj:Fetch_Internal(path)          -> the element's text (or the attribute's value), nil when none
-- obj:Fetch_Attribute(path, name)   -> the attribute's value, nil when absent
-- obj:Fetch_Attributes(path)        -> a new table name -> value, nil when the element is absent
-- obj:Fetch_Xml(path)               -> the element's XML as it stood in the document, nil when none
-- obj:IsEmpty()                     -> true when no document is held
local Config = {}
Config.__index = Config

local ROOT = "SecurityConfiguration"

-- ---- XML ----------------------------------------------------------------------------

local function utf8char(n)
  if n < 0x80 then return string.char(n) end
  if n < 0x800 then return string.char(0xC0 + math.floor(n / 0x40), 0x80 + n % 0x40) end
  if n < 0x10000 then
    return string.char(0xE0 + math.floor(n / 0x1000), 0x80 + math.floor(n / 0x40) % 0x40, 0x80 + n % 0x40)
  end
  return string.char(0xF0 + math.floor(n / 0x40000), 0x80 + math.floor(n / 0x1000) % 0x40,
                     0x80 + math.floor(n / 0x40) % 0x40, 0x80 + n % 0x40)
end

local named = { lt = "<", gt = ">", amp = "&", quot = '"', apos = "'" }

-- Replaces the entity references of text; nil and a message for an unknown or bad one.
local function decode(text)
  if not text:find("&", 1, true) then return text end
  local bad
  local out = text:gsub("&([^;&]*);?", function(ref)
    local n
    if ref:sub(1, 2) == "#x" then
      n = tonumber(ref:sub(3), 16)
    elseif ref:sub(1, 1) == "#" then
      n = tonumber(ref:sub(2), 10)
    elseif named[ref] then
      return named[ref]
    end
    if not n or n <= 0 or n > 0x10FFFF or (n >= 0xD800 and n <= 0xDFFF) then
      bad = bad or ref
      return ""
    end
    return utf8char(n)
  end)
  if bad then return nil, "bad entity reference &" .. bad .. ";" end
  return out
end

local NAME = "^[%a_:][%w_:%.%-]*"

-- Parses the attributes of a start tag body; returns the table or nil and a message.
local function parseAttributes(body)
  local attrs = {}
  local pos = 1
  while true do
    pos = body:find("%S", pos)
    if not pos then return attrs end
    local s, e = body:find(NAME, pos)
    if not s then return nil, "bad attribute name" end
    local name = body:sub(s, e)
    local q, qe, quote = body:find("^%s*=%s*(['\"])", e + 1)
    if not q then return nil, "attribute " .. name .. " without a quoted value" end
    local close = body:find(quote, qe + 1, true)
    if not close then return nil, "unterminated value of attribute " .. name end
    local raw = body:sub(qe + 1, close - 1)
    if raw:find("<", 1, true) then return nil, "'<' in the value of attribute " .. name end
    if attrs[name] ~= nil then return nil, "duplicate attribute " .. name end
    local value, err = decode(raw)
    if not value then return nil, err end
    attrs[name] = value
    pos = close + 1
    if pos <= #body and not body:find("^%s", pos) then return nil, "attributes must be separated by spaces" end
  end
end

-- Parses a whole document: the root element node, or nil and a message. Each element node
-- is { name =, attrs =, children = {...}, text = {...}, first =, last = } where first and
-- last are the positions of its XML in the source.
local function parse(xml)
  local pos, len = 1, #xml
  local stack, root = {}, nil
  local depth = 0
  while pos <= len do
    local lt = xml:find("<", pos, true)
    local chars = xml:sub(pos, (lt or len + 1) - 1)
    local top = stack[#stack]
    if chars:find("%S") then
      if not top then return nil, "text outside the root element" end
      local text, err = decode(chars)
      if not text then return nil, err end
      top.text[#top.text + 1] = text
    elseif top and chars ~= "" then
      top.text[#top.text + 1] = chars
    end
    if not lt then break end
    if xml:sub(lt, lt + 3) == "<!--" then
      local e = xml:find("-->", lt + 4, true)
      if not e then return nil, "unterminated comment" end
      pos = e + 3
    elseif xml:sub(lt, lt + 8) == "<![CDATA[" then
      local e = xml:find("]]>", lt + 9, true)
      if not e or not top then return nil, "misplaced or unterminated CDATA section" end
      top.text[#top.text + 1] = xml:sub(lt + 9, e - 1)
      pos = e + 3
    elseif xml:sub(lt, lt + 1) == "<?" then
      local e = xml:find("?>", lt + 2, true)
      if not e then return nil, "unterminated processing instruction" end
      pos = e + 2
    elseif xml:sub(lt, lt + 1) == "<!" then
      return nil, "document type declarations are not accepted"
    elseif xml:sub(lt, lt + 1) == "</" then
      local s, e, name = xml:find("^</([%a_:][%w_:%.%-]*)%s*>", lt)
      if not s then return nil, "bad end tag at byte " .. lt end
      if not top or top.name ~= name then return nil, "mismatched end tag </" .. name .. ">" end
      top.last = e
      stack[#stack] = nil
      depth = depth - 1
      pos = e + 1
    else
      local s, e, name = xml:find("^<([%a_:][%w_:%.%-]*)", lt)
      if not s then return nil, "bad start tag at byte " .. lt end
      -- The tag ends at the first '>' outside quotes.
      local i, quote = e + 1, nil
      while i <= len do
        local c = xml:sub(i, i)
        if quote then
          if c == quote then quote = nil end
        elseif c == "'" or c == '"' then
          quote = c
        elseif c == ">" then
          break
        end
        i = i + 1
      end
      if i > len then return nil, "unterminated start tag <" .. name end
      local body = xml:sub(e + 1, i - 1)
      local empty = body:sub(-1) == "/"
      if empty then body = body:sub(1, -2) end
      local attrs, err = parseAttributes(body)
      if not attrs then return nil, err .. " in <" .. name .. ">" end
      local node = { name = name, attrs = attrs, children = {}, text = {}, first = lt, last = i }
      if top then
        top.children[#top.children + 1] = node
      elseif root then
        return nil, "more than one root element"
      else
        root = node
      end
      if not empty then
        depth = depth + 1
        if depth > 256 then return nil, "elements nested too deeply" end
        stack[#stack + 1] = node
      end
      pos = i + 1
    end
  end
  if #stack > 0 then return nil, "unterminated element <" .. stack[#stack].name .. ">" end
  if not root then return nil, "no root element" end
  return root
end

-- ---- paths --------------------------------------------------------------------------

-- Splits a path into steps { name =, preds = { {attr =, value =} | {index =} } } and an
-- optional final attribute name; nil for a path outside the accepted form.
local function parsePath(path)
  if path == "" or path == "/" then return {} end
  if path:sub(1, 1) ~= "/" then return nil end
  local steps, pos, len = {}, 2, #path
  while pos <= len do
    local s, e, attr = path:find("^@([%a_:][%w_:%.%-]*)$", pos)
    if s then return steps, attr end
    local name
    s, e, name = path:find("^([%a_:][%w_:%.%-]*)", pos)
    if not s then
      s, e = path:find("^%*", pos)
      if not s then return nil end
      name = "*"
    end
    local step = { name = name, preds = {} }
    pos = e + 1
    while path:sub(pos, pos) == "[" do
      local ps, pe, pattr, quote = path:find("^%[%s*@([%a_:][%w_:%.%-]*)%s*=%s*(['\"])", pos)
      if ps then
        local close = path:find(quote, pe + 1, true)
        if not close then return nil end
        local ends = path:find("^%s*%]", close + 1)
        if not ends then return nil end
        step.preds[#step.preds + 1] = { attr = pattr, value = path:sub(pe + 1, close - 1) }
        pos = select(2, path:find("^%s*%]", close + 1)) + 1
      else
        local hs, he, hattr = path:find("^%[%s*@([%a_:][%w_:%.%-]*)%s*%]", pos)
        local is, ie, index = path:find("^%[%s*(%d+)%s*%]", pos)
        if hs then
          step.preds[#step.preds + 1] = { attr = hattr }
          pos = he + 1
        elseif is then
          step.preds[#step.preds + 1] = { index = tonumber(index) }
          pos = ie + 1
        else
          return nil
        end
      end
    end
    steps[#steps + 1] = step
    if pos > len then break end
    if path:sub(pos, pos) ~= "/" or pos == len then return nil end
    pos = pos + 1
  end
  return steps
end

local function matches(node, step)
  return step.name == "*" or node.name == step.name
end

-- The nodes among candidates that the step selects.
local function select_(candidates, step)
  local out = {}
  for _, node in ipairs(candidates) do
    if matches(node, step) then out[#out + 1] = node end
  end
  for _, p in ipairs(step.preds) do
    local kept = {}
    if p.index then
      kept[1] = out[p.index]
    else
      for _, node in ipairs(out) do
        local v = node.attrs[p.attr]
        if v ~= nil and (p.value == nil or v == p.value) then kept[#kept + 1] = node end
      end
    end
    out = kept
  end
  return out
end

-- The first element the path selects in the document (the root's pseudo-parent for the
-- empty path), and the final attribute name; nil when none.
function Config:find(path)
  if not self.root or type(path) ~= "string" then return nil end
  local steps, attr = parsePath(path)
  if not steps then return nil end
  if #steps == 0 then return "document", attr end
  local nodes = select_({ self.root }, steps[1])
  for i = 2, #steps do
    local children = {}
    for _, node in ipairs(nodes) do
      for _, c in ipairs(node.children) do children[#children + 1] = c end
    end
    nodes = select_(children, steps[i])
  end
  return nodes[1], attr
end

local function textOf(node)
  local parts = {}
  local function walk(n)
    for _, t in ipairs(n.text) do parts[#parts + 1] = t end
    for _, c in ipairs(n.children) do walk(c) end
  end
  walk(node)
  return table.concat(parts)
end

-- ---- the object ---------------------------------------------------------------------

function Config:Store_Internal(xml)
  if type(xml) ~= "string" then return false, "XML text expected" end
  local root, err = parse(xml)
  if not root then return false, "invalid security configuration: " .. err end
  if root.name ~= ROOT then return false, "invalid security configuration: root element " .. ROOT .. " expected" end
  self.root, self.xml = root, xml
  return true
end

function Config:Clear()
  self.root, self.xml = nil, nil
  return true
end

function Config:IsEmpty()
  return self.root == nil
end

function Config:Fetch_Internal(path)
  local node, attr = self:find(path)
  if not node then return nil end
  if node == "document" then
    if attr then return nil end
    return self.xml
  end
  if attr then return node.attrs[attr] end
  return textOf(node)
end

function Config:Fetch_Attribute(path, name)
  local node, attr = self:find(path)
  if type(node) ~= "table" or attr or type(name) ~= "string" then return nil end
  return node.attrs[name]
end

function Config:Fetch_Attributes(path)
  local node, attr = self:find(path)
  if type(node) ~= "table" or attr then return nil end
  local out = {}
  for k, v in pairs(node.attrs) do out[k] = v end
  return out
end

function Config:Fetch_Xml(path)
  local node, attr = self:find(path)
  if not node or attr then return nil end
  if node == "document" then return self.xml end
  return self.xml:sub(node.first, node.last)
end

return function()
  return setmetatable({}, Config)
end
