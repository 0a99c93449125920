-- Shared by velmora.lua and pouchdb.lua: each thread times its own work, from its first request
-- to its last answer, and the run's rate is what was answered over the time from the first
-- thread's start to the last thread's end. wrk's own duration is only a ceiling: when every
-- thread has stopped at its quota, the main thread is woken so that the run ends at once.
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } wrk_timespec;
  int clock_gettime(int clock, wrk_timespec* ts);
  unsigned long pthread_self(void);
  int pthread_kill(unsigned long thread, int sig);
  void* calloc(size_t n, size_t size);
]]

local M = {}
local ts = ffi.new("wrk_timespec")

function M.now()
  ffi.C.clock_gettime(1, ts) -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) / 1e9
end

local threads = {}
local flags -- one byte per thread, shared: 1 while it runs, 2 once it stopped at its quota

-- In setup(): numbers the thread and hands it what it needs to end the run.
function M.setup(thread)
  if not flags then
    flags = ffi.cast("unsigned char*", ffi.C.calloc(256, 1))
  end
  table.insert(threads, thread)
  flags[#threads - 1] = 1
  thread:set("id", #threads)
  thread:set("main_thread", tonumber(ffi.C.pthread_self()))
  thread:set("flags_at", tonumber(ffi.cast("uintptr_t", flags)))
end

-- Called from a thread's request() and response(): keeps its first and last moments.
function M.started()
  if not first then first = M.now() end
end
function M.answered()
  last = M.now()
end

-- Stops the calling thread; the last one to stop ends the run (SIGINT to wrk's main thread).
function M.stop_thread()
  local shared = ffi.cast("unsigned char*", ffi.cast("uintptr_t", flags_at))
  shared[id - 1] = 2
  local all = true
  for k = 0, 255 do
    if shared[k] == 1 then all = false end
  end
  if all then ffi.C.pthread_kill(main_thread, 2) end
  wrk.thread:stop()
end

-- In done(): the sum of each named per-thread counter and the seconds the run took.
function M.totals(names)
  local sums, from, to = {}, nil, nil
  for _, name in ipairs(names) do sums[name] = 0 end
  for _, thread in ipairs(threads) do
    for _, name in ipairs(names) do sums[name] = sums[name] + (thread:get(name) or 0) end
    local a, b = thread:get("first"), thread:get("last")
    if a and (not from or a < from) then from = a end
    if b and (not to or b > to) then to = b end
  end
  return sums, (from and to and to > from) and (to - from) or 0
end

-- How many times a plain text occurs.
function M.occurrences(text, what)
  local count, at = 0, 1
  while true do
    local found = text:find(what, at, true)
    if not found then return count end
    count = count + 1
    at = found + #what
  end
end

return M
