-- wrk script for bench/wrk-load.sh against pouchdb-server, with the documents and modes of
-- velmora.lua: WRK_MODE create (one POST /DB per document), batch (WRK_BATCH documents per
-- POST /DB/_bulk_docs), read (GET /DB/_all_docs?include_docs=true), filter (POST /DB/_find with
-- WRK_FIND as the selector); WRK_DB the database; WRK_QUOTA as in velmora.lua.
local mode = os.getenv("WRK_MODE") or "create"
local db = os.getenv("WRK_DB") or "einzeln"
local batch = tonumber(os.getenv("WRK_BATCH") or "500")
local find = os.getenv("WRK_FIND") or "{}"
local quota = tonumber(os.getenv("WRK_QUOTA") or "0")
local json = { ["Content-Type"] = "application/json" }

local function doc(i)
  return '{"name":"Kunde ' .. i .. '","ort":"Musterstadt ' .. (i % 97) .. '","nr":' .. i .. '}'
end

local threads = {}
function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

local counter = 0
acked = 0
failed = 0
local body

function init(args)
  if mode == "batch" then
    local parts = {}
    for k = 1, batch do parts[#parts + 1] = doc(k) end
    body = '{"docs":[' .. table.concat(parts, ",") .. ']}'
  elseif mode == "filter" then
    body = '{"selector":' .. find .. ',"limit":1000000}'
  end
end

function request()
  if mode == "create" then
    counter = counter + 1
    return wrk.format("POST", "/" .. db, json, doc(id * 10000000 + counter))
  elseif mode == "batch" then
    return wrk.format("POST", "/" .. db .. "/_bulk_docs", json, body)
  elseif mode == "read" then
    return wrk.format("GET", "/" .. db .. "/_all_docs?include_docs=true")
  end
  return wrk.format("POST", "/" .. db .. "/_find", json, body)
end

function response(status, headers, reply)
  if mode == "create" then
    if status == 201 and reply:find('"ok":true', 1, true) then acked = acked + 1 else failed = failed + 1 end
  elseif mode == "batch" then
    if status == 201 then
      local _, n = reply:gsub('"ok":true', "")
      acked = acked + n
      if n < batch then failed = failed + 1 end
    else
      failed = failed + 1
    end
  elseif status ~= 200 then
    failed = failed + 1
  end
  if quota > 0 and acked >= quota then wrk.thread:stop() end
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
