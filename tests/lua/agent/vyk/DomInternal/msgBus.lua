-- vyk.DomInternal.msgBus: the domain's message bus, kept in the domain's own Lua state.
-- The module's value makes a bus object. Queues are created by their first message.
--
-- enqueue(queue, message, wantReply) -> id (1 .. 2^32-1, never 0)
-- dequeue(queue, wait, peek)         -> message, id; nil when the queue is empty. With peek
--                                       the message stays at the head.
-- getReply(queue, id)                -> the reply once given (then forgotten), false while it
--                                       is awaited, nil for no such message
-- reply(queue, id, text)             -> true when the reply was awaited; a reply nobody awaits
--                                       (any more) is dropped
-- abandon(queue, id)                 -> the asker no longer waits: the exchange is forgotten
--                                       and a later reply dropped; gives the reply when it
--                                       had come meanwhile
-- queueLen(queue)                    -> messages waiting, replies awaited, replies ready
-- terminate(queue)                   -> drops the queue and every reply it awaited
-- Whoever makes a message or reply available wakes the domain's waiters (WakeMainThread);
-- worker threads that wait are woken by the sender through their own Awaken.
local Bus = {}
Bus.__index = Bus

local MAX_ID = 4294967295

local function wake()
  if WakeMainThread then WakeMainThread() end
end

function Bus:queue(name, create)
  local q = self.queues[name]
  if not q and create then
    q = { head = 1, tail = 0, items = {}, replies = {}, awaited = 0, ready = 0, asked = 0 }
    self.queues[name] = q
  end
  return q
end

function Bus:enqueue(name, message, wantReply)
  local q = self:queue(name, true)
  local id = self.lastId % MAX_ID + 1
  self.lastId = id
  q.tail = q.tail + 1
  q.items[q.tail] = { id = id, message = message }
  if wantReply then
    q.replies[id] = false
    q.awaited = q.awaited + 1
    q.asked = q.asked + 1
  end
  wake()
  return id
end

-- An emptied queue starts its numbering again, so that its message table keeps only the
-- size of its deepest backlog; a table (of messages or replies) that a burst of traffic grew
-- is renewed once it is empty, so that its storage does not stay with the queue.
local BIG = 1024

function Bus:release(q)
  if q.head <= q.tail then return end
  if q.tail > BIG then q.items = {} end
  q.head, q.tail = 1, 0
end

function Bus:dequeue(name, wait, peek)
  local q = self:queue(name, false)
  if not q or q.head > q.tail then return nil end
  local item = q.items[q.head]
  if not peek then
    q.items[q.head] = nil
    q.head = q.head + 1
    self:release(q)
  end
  return item.message, item.id
end

function Bus:getReply(name, id)
  local q = self:queue(name, false)
  local r = q and q.replies[id]
  if type(r) == "string" then
    q.replies[id] = nil
    q.ready = q.ready - 1
    self:settle(q)
  end
  return r
end

-- Storage of the replies of a queue is renewed once no reply is awaited or ready.
function Bus:settle(q)
  if q.awaited == 0 and q.ready == 0 and q.asked > BIG then q.replies, q.asked = {}, 0 end
end

function Bus:abandon(name, id)
  local q = self:queue(name, false)
  local r = q and q.replies[id]
  if r == nil then return nil end
  q.replies[id] = nil
  if r == false then q.awaited = q.awaited - 1 else q.ready = q.ready - 1 end
  self:settle(q)
  if r ~= false then return r end
end

function Bus:reply(name, id, text)
  local q = self:queue(name, false)
  if not q or q.replies[id] ~= false then return false end
  q.replies[id] = text
  q.awaited = q.awaited - 1
  q.ready = q.ready + 1
  wake()
  return true
end

function Bus:queueLen(name)
  local q = self:queue(name, false)
  if not q then return 0, 0, 0 end
  return q.tail - q.head + 1, q.awaited, q.ready
end

function Bus:terminate(name)
  self.queues[name] = nil
  wake()
end

return function()
  return setmetatable({ queues = {}, lastId = 0 }, Bus)
end
