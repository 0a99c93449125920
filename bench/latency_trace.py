#!/usr/bin/env python3
"""Where the time of one write goes, from a kernel trace (tracefs) of a server and its client.

Used by bench/creates-vs-postgres.sh with TRACE=1; reads one trace taken while a client program
sent one write per request and the server synced each before its answer. The trace holds the
events raw_syscalls:sys_enter/sys_exit (of the server's and the client's threads only),
sched:sched_switch, sched:sched_wakeup, block:block_rq_issue and block:block_rq_complete.

  latency_trace.py TRACE SERVER_COMM CLIENT_COMM CLIENTS   prints "piece<TAB>microseconds" lines
  latency_trace.py --table NAME=FILE...                    medians of such lines, one column per FILE

The server's thread is the one that ran the most fdatasync calls, the client's the one of
CLIENT_COMM with the most system calls. A cycle runs from the server reading a request to the
server reading the next one of the same client; only whole cycles count. Disk requests count as a
sync's when its thread issued them, or, for a flush, when a kernel worker issued it inside the
sync. With several clients only the sync-wide pieces (sync time, gap between syncs, answers per
sync) are printed.
"""
import collections
import re
import statistics
import sys

SYS_READ, SYS_WRITE, SYS_SENDTO, SYS_RECVFROM, SYS_FDATASYNC = 0, 1, 44, 45, 75
SENDS = {SYS_WRITE, SYS_SENDTO}
RECEIVES = {SYS_READ, SYS_RECVFROM}
LINE = re.compile(r"^\s*(.+)-(\d+)\s+\[(\d+)\]\s+\S+\s+([\d.]+):\s+(\w+):\s*(.*)$")


def events(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if m:
                comm, tid, cpu, ts, name, rest = m.groups()
                out.append((float(ts) * 1e6, comm.strip(), tid, cpu, name, rest))
    out.sort(key=lambda e: e[0])
    return out


def syscall(rest):
    m = re.match(r"NR (-?\d+)", rest)
    return int(m.group(1)) if m else -1


def failed(rest):
    return re.search(r"= -\d+$", rest) is not None


def busiest(evs, comm, nr=None):
    count = collections.Counter(
        e[2] for e in evs if e[1].startswith(comm) and e[4] == "sys_enter" and (nr is None or syscall(e[5]) == nr))
    return count.most_common(1)[0][0] if count else None


def disk_busy(ops):
    # The time at least one of the sync's requests was on the disk.
    total, end = 0.0, -1.0
    for a, b in sorted((o["issue"], o["done"]) for o in ops):
        if a > end:
            total += b - a
        elif b > end:
            total += b - end
        end = max(end, b)
    return total


def analyse(path, server_comm, client_comm, clients):
    evs = events(path)
    server = busiest(evs, server_comm, SYS_FDATASYNC)
    client = busiest(evs, client_comm)
    pieces = collections.defaultdict(list)
    if server is None:
        return pieces
    # Every fdatasync of the server's threads, with the disk requests issued inside it.
    syncs, running = [], {}
    answers = 0
    for t, comm, tid, cpu, name, rest in evs:
        if comm.startswith(server_comm) and name in ("sys_enter", "sys_exit"):
            nr = syscall(rest)
            if nr == SYS_FDATASYNC and name == "sys_enter":
                running[tid] = {"in": t, "ops": [], "answers_before": answers}
            elif nr == SYS_FDATASYNC and tid in running:
                s = running.pop(tid)
                s["out"] = t
                syncs.append(s)
            elif nr in SENDS and name == "sys_exit" and not failed(rest):
                answers += 1
        elif name == "block_rq_issue":
            f = rest.split()
            kind = f[1]
            owner = running.get(tid)
            if owner is None and kind == "FF" and comm.startswith("kworker") and len(running) == 1:
                owner = next(iter(running.values()))
            if owner is not None:
                owner["ops"].append({"kind": kind, "issue": t, "done": None, "key": (kind, f[4] if kind != "FF" else "")})
        elif name == "block_rq_complete":
            f = rest.split()
            key = (f[1], f[3] if f[1] != "FF" else "")
            for s in running.values():
                for o in s["ops"]:
                    if o["done"] is None and o["key"] == key:
                        o["done"] = t
                        break
                else:
                    continue
                break
    syncs.sort(key=lambda s: s["in"])
    for prev, s in zip(syncs, syncs[1:]):
        pieces["sync: whole call"].append(s["out"] - s["in"])
        pieces["gap from one sync's end to the next one's start"].append(s["in"] - prev["out"])
        pieces["answers sent per sync"].append(s["answers_before"] - prev["answers_before"])
        ops = [o for o in s["ops"] if o["done"] is not None]
        if not ops:
            continue
        pieces["sync: disk requests"].append(len(ops))
        pieces["sync: metadata writes (inode, extent tree)"].append(sum(1 for o in ops if "M" in o["kind"]))
        pieces["sync: time with a request on the disk"].append(disk_busy(ops))
        pieces["sync: time with none (CPU, wake-ups, hand-offs)"].append(s["out"] - s["in"] - disk_busy(ops))
    if clients != 1:
        return pieces
    # One client: the cycle of one request, piece by piece.
    cycles, cur = [], None
    for t, comm, tid, cpu, name, rest in evs:
        if name not in ("sys_enter", "sys_exit") or tid not in (server, client):
            continue
        nr = syscall(rest)
        if tid == server:
            if cur is None:
                if name == "sys_exit" and nr in RECEIVES and not failed(rest):
                    cur = {"read": t, "calls": 0}
            elif "sync_in" not in cur:
                if name == "sys_enter" and nr == SYS_FDATASYNC:
                    cur["sync_in"] = t
                elif name == "sys_enter":
                    cur["calls"] += 1
            elif "sync_out" not in cur:
                if name == "sys_exit" and nr == SYS_FDATASYNC:
                    cur["sync_out"] = t
            elif "sent" not in cur and name == "sys_exit" and nr in SENDS:
                cur["sent"] = t
        elif cur is not None and "sent" in cur:
            if "client_read" not in cur and name == "sys_exit" and nr in RECEIVES and not failed(rest):
                cur["client_read"] = t
            elif "client_read" in cur and name == "sys_enter" and nr in SENDS:
                cur["client_sent"] = t
                cycles.append(cur)
                cur = None
    for c, nxt in zip(cycles, cycles[1:]):
        pieces["cycle: server reads the request -> calls fdatasync"].append(c["sync_in"] - c["read"])
        pieces["cycle: system calls before the sync"].append(c["calls"])
        pieces["cycle: fdatasync"].append(c["sync_out"] - c["sync_in"])
        pieces["cycle: fdatasync returns -> answer sent"].append(c["sent"] - c["sync_out"])
        pieces["cycle: answer sent -> client has read it"].append(c["client_read"] - c["sent"])
        pieces["cycle: client reads the answer -> sends the next request"].append(c["client_sent"] - c["client_read"])
        pieces["cycle: client sends -> server has read it"].append(nxt["read"] - c["client_sent"])
        pieces["cycle: whole"].append(nxt["read"] - c["read"])
    return pieces


def table(named):
    names = [n.partition("=")[0] for n in named]
    files = [n.partition("=")[2] for n in named]
    columns = []
    for path in files:
        values = collections.defaultdict(list)
        with open(path) as f:
            for line in f:
                piece, _, value = line.rstrip("\n").rpartition("\t")
                if piece:
                    values[piece].append(float(value))
        columns.append(values)
    order = []
    for values in columns:
        order += [p for p in values if p not in order]
    print("| piece (medians, µs) | " + " | ".join(names) + " |")
    print("|---" * (len(files) + 1) + "|")
    for piece in order:
        cells = ["%.0f" % statistics.median(c[piece]) if c.get(piece) else "–" for c in columns]
        print("| " + piece + " | " + " | ".join(cells) + " |")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--table":
        table(sys.argv[2:])
        return
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    for piece, values in analyse(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])).items():
        if values:
            print("%s\t%.1f" % (piece, statistics.median(values)))


if __name__ == "__main__":
    main()
