-- wrk script for bench/wrk-load.sh against our server. The request comes from the environment:
--   WRK_MODE   create (one "updateobject" per request), batch (BATCH creates per "nebix.transaction"),
--              read (one "getobjects" of a table, XML or BIN), filter (a filtered "getobjects")
--   WRK_CONN   the dbconnection; WRK_TABLE the table; WRK_BATCH creates per batch (500)
--   WRK_FIELDS 6 for objects of six fields (Name, Ort, Nr, Strasse, Plz, Telefon); three otherwise
--   WRK_RESULT "BIN" for the object stream; WRK_WHERE the filter of mode filter
--   WRK_EXPECT the objects a filter must find: only answers with that many count as done
--   WRK_QUOTA  each thread stops after this many acknowledged objects, or right answers of a read
--              or query (0 = run for the duration)
-- A create counts as acknowledged when its reply says value 0. done() prints "acked N" (objects
-- acknowledged), "requests N" (answers that were right) and "seconds S" (see common.lua).
local common = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "common.lua")
local mode = os.getenv("WRK_MODE") or "create"
local conn = os.getenv("WRK_CONN") or ""
local tbl = os.getenv("WRK_TABLE") or "Einzeln"
local batch = tonumber(os.getenv("WRK_BATCH") or "500")
local resulttype = os.getenv("WRK_RESULT") or ""
local where = os.getenv("WRK_WHERE") or ""
local quota = tonumber(os.getenv("WRK_QUOTA") or "0")
local expect = tonumber(os.getenv("WRK_EXPECT") or "-1")
local wide = os.getenv("WRK_FIELDS") == "6"

local formtype = { ["Content-Type"] = "application/x-www-form-urlencoded" }
local head = '<ROOT title="Vaultkeeper" version="1"><XMLOPTIONS version="1" encoding="" casesensitive="0"/>'

local function escape(t)
  return (t:gsub("&", "&amp;"):gsub('"', "&quot;"):gsub("<", "&lt;"):gsub(">", "&gt;"))
end
-- Form encoding of the characters that would change the body.
local function form(t)
  return (t:gsub("%%", "%%25"):gsub("&", "%%26"):gsub("%+", "%%2B"):gsub(" ", "%%20"))
end

local function create(i)
  local more = ""
  if wide then
    more = ' strasse="Hauptstrasse ' .. (i % 500) .. '" plz="' .. string.format("%05d", i % 100000) .. '" telefon="030 '
        .. i .. '"'
  end
  return head .. '<COMMAND command="updateobject" dbconnection="' .. conn .. '" mode="CREATE" objecttype="' .. tbl
      .. '"/><OBJECT name="Kunde ' .. i .. '" ort="Musterstadt ' .. (i % 97) .. '" nr="' .. i .. '"' .. more
      .. '/></ROOT>'
end

-- URL-safe Base64 ("-", "_", "#" padding) decoded into a buffer, fast enough for large replies.
local ffi = require("ffi")
local b64 = ffi.new("int16_t[256]")
for k = 0, 255 do b64[k] = -1 end
local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
for k = 1, 64 do b64[alphabet:byte(k)] = k - 1 end
b64[("+"):byte()] = 62
b64[("/"):byte()] = 63
local function decode(s)
  local n = #s
  local src = ffi.cast("const uint8_t*", s)
  local out = ffi.new("uint8_t[?]", n * 3 / 4 + 3)
  local acc, bits, o = 0, 0, 0
  for k = 0, n - 1 do
    local v = b64[src[k]]
    if v >= 0 then
      acc = bit.bor(bit.lshift(bit.band(acc, 0xffff), 6), v)
      bits = bits + 6
      if bits >= 8 then
        bits = bits - 8
        out[o] = bit.band(bit.rshift(acc, bits), 0xff)
        o = o + 1
      end
    end
  end
  return ffi.string(out, o)
end

-- Whether a create or batch reply says value 0. The first such reply of a create teaches the
-- Base64 of everything up to its value (the same in every reply of the run when the answer is
-- 0): later replies that begin with it are checked by decoding only the few bytes after it;
-- any other reply is decoded whole.
local known, known_rest
local ok_value = 'value="MA=="'
local function acknowledged(reply)
  if known and reply:sub(1, #known) == known then
    return decode(reply:sub(#known + 1, #known + 4)):sub(1, #known_rest) == known_rest
  end
  local text = decode(reply)
  local at = text:find(ok_value, 1, true)
  if not at then return false end
  if mode == "create" and not known then
    local upto = at + #ok_value - 1
    local whole = math.floor(upto / 3) -- groups of three bytes wholly inside; each is four characters
    known = reply:sub(1, whole * 4)
    known_rest = text:sub(whole * 3 + 1, upto)
  end
  return true
end

function setup(thread) common.setup(thread) end

local counter = 0
acked = 0
failed = 0
right = 0
local body, path

function init(args)
  path = "/nebix.function"
  if mode == "batch" then
    path = "/nebix.transaction"
    local parts = { "<TRANSACTION>" }
    for k = 1, batch do parts[#parts + 1] = create(k) end
    parts[#parts + 1] = "</TRANSACTION>"
    body = form(table.concat(parts))
  elseif mode == "read" or mode == "filter" then
    local extra = ""
    if resulttype ~= "" then extra = extra .. ' resulttype="' .. resulttype .. '"' end
    if mode == "filter" then extra = extra .. ' where="' .. escape(where) .. '"' end
    body = "$xml=" .. form(head .. '<COMMAND command="getobjects" dbconnection="' .. conn .. '" type="' .. tbl .. '"'
      .. extra .. '/></ROOT>')
  end
end

-- The form-encoded pieces of a create between its numbers: only digits vary, which need no
-- encoding, so a body costs the client no more than its concatenation (the same bytes as
-- form(create(i))).
local pieces
local function create_body(i)
  if not pieces then
    pieces = { "$xml=" .. form(head .. '<COMMAND command="updateobject" dbconnection="' .. conn .. '" mode="CREATE" objecttype="'
      .. tbl .. '"/><OBJECT name="Kunde '), form('" ort="Musterstadt '), form('" nr="') }
    if wide then
      pieces[4] = form('" strasse="Hauptstrasse ')
      pieces[5] = form('" plz="')
      pieces[6] = form('" telefon="030 ')
    end
    pieces.tail = form('"/></ROOT>')
  end
  local p = pieces
  if wide then
    return p[1] .. i .. p[2] .. (i % 97) .. p[3] .. i .. p[4] .. (i % 500) .. p[5] .. string.format("%05d", i % 100000)
        .. p[6] .. i .. p.tail
  end
  return p[1] .. i .. p[2] .. (i % 97) .. p[3] .. i .. p.tail
end

function request()
  common.started()
  if mode == "create" then
    counter = counter + 1
    return wrk.format("POST", "/nebix.function", formtype, create_body(id * 10000000 + counter))
  end
  return wrk.format("POST", path, formtype, body)
end

function response(status, headers, reply)
  common.answered()
  if mode == "create" or mode == "batch" then
    if status == 200 and acknowledged(reply) then
      acked = acked + (mode == "batch" and batch or 1)
      right = right + 1
    else
      failed = failed + 1
    end
    if quota > 0 and acked >= quota then common.stop_thread() end
  elseif status ~= 200 then
    failed = failed + 1
  elseif mode == "filter" and expect >= 0 then
    -- Only an answer with every hit is a query done.
    if common.occurrences(decode(reply), "<OBJECT ") == expect then right = right + 1 else failed = failed + 1 end
  else
    right = right + 1
  end
  -- Reads and queries stop at their quota of right answers.
  if mode ~= "create" and mode ~= "batch" and quota > 0 and right >= quota then common.stop_thread() end
end

function done(summary, latency, requests)
  local sums, seconds = common.totals({ "acked", "failed", "right" })
  io.write(string.format("acked %d\nfailed %d\nrequests %d\nseconds %.3f\n", sums.acked, sums.failed, sums.right,
    seconds))
end
