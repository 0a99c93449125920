-- wrk script for bench/wrk-load.sh against our server. The request comes from the environment:
--   WRK_MODE   create (one "updateobject" per request), batch (BATCH creates per "nebix.transaction"),
--              read (one "getobjects" of a table, XML or BIN), filter (a filtered "getobjects")
--   WRK_CONN   the dbconnection; WRK_TABLE the table; WRK_BATCH creates per batch (500)
--   WRK_RESULT "BIN" for the object stream; WRK_WHERE the filter of mode filter
--   WRK_QUOTA  each thread stops after this many acknowledged objects (0 = run for the duration)
-- A create counts as acknowledged when its reply says value 0; done() prints "acked N".
local mode = os.getenv("WRK_MODE") or "create"
local conn = os.getenv("WRK_CONN") or ""
local tbl = os.getenv("WRK_TABLE") or "Einzeln"
local batch = tonumber(os.getenv("WRK_BATCH") or "500")
local resulttype = os.getenv("WRK_RESULT") or ""
local where = os.getenv("WRK_WHERE") or ""
local quota = tonumber(os.getenv("WRK_QUOTA") or "0")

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
  return head .. '<COMMAND command="updateobject" dbconnection="' .. conn .. '" mode="CREATE" objecttype="' .. tbl
      .. '"/><OBJECT name="Kunde ' .. i .. '" ort="Musterstadt ' .. (i % 97) .. '" nr="' .. i .. '"/></ROOT>'
end

-- URL-safe Base64 ("-", "_", "#" padding) decoded, enough to find the reply's value.
local b64 = {}
local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
for k = 1, 64 do b64[alphabet:byte(k)] = k - 1 end
b64[("+"):byte()] = 62
b64[("/"):byte()] = 63
local function decode(s)
  local out, acc, bits = {}, 0, 0
  for k = 1, #s do
    local v = b64[s:byte(k)]
    if v then
      acc = acc * 64 + v
      bits = bits + 6
      if bits >= 8 then
        bits = bits - 8
        local byte = math.floor(acc / 2 ^ bits)
        out[#out + 1] = string.char(byte)
        acc = acc - byte * 2 ^ bits
      end
    end
  end
  return table.concat(out)
end

local threads = {}
function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

local counter = 0
acked = 0
failed = 0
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

function request()
  if mode == "create" then
    counter = counter + 1
    return wrk.format("POST", "/nebix.function", formtype, "$xml=" .. form(create(id * 10000000 + counter)))
  end
  return wrk.format("POST", path, formtype, body)
end

function response(status, headers, reply)
  if mode == "create" or mode == "batch" then
    if status == 200 and decode(reply):find('value="MA=="', 1, true) then
      acked = acked + (mode == "batch" and batch or 1)
    else
      failed = failed + 1
    end
    if quota > 0 and acked >= quota then wrk.thread:stop() end
  elseif status ~= 200 then
    failed = failed + 1
  end
end

function done(summary, latency, requests)
  local total, bad = 0, 0
  for _, thread in ipairs(threads) do
    total = total + (thread:get("acked") or 0)
    bad = bad + (thread:get("failed") or 0)
  end
  io.write(string.format("acked %d\nfailed %d\nrequests %d\nseconds %.3f\n", total, bad, summary.requests,
    summary.duration / 1e6))
end
