#!/usr/bin/env python3
"""CPU time per request by stage, from a perf recording of the server.

    perf script -F comm,ip,sym -i perf.data | stages.py --hz 499 --requests N

A sample anywhere under the figures' upkeep counts as "figures". Any other
is put in the first stage whose pattern matches one of its frames, looking
from the innermost frame outwards, so a sample in malloc called from
identity_of counts as "identity". The stages follow a new registration:
parse (reading and parsing the request), identity (SHA-256 and the new
code), hand-off (queueing to the writer, suspending and resuming, waking
threads), lookup and insert (the writer's statements), figures (adding
a batch to the figures: on SQLite its statements, on PostgreSQL only what
the server process does, the rest is the database's), commit (WAL write
and fsync, or PostgreSQL's round trip), answer (building and sending the
response, closing), and the HTTP library's own work (accepting, polling,
its request state machine).
"""
import argparse
import collections
import re
import sys

# Stages that own every sample with a frame of theirs anywhere.
OWNING_STAGES = [
    ("figures", r"SqliteFigures|PgFigures|FigureChanges|pg_batch_figures"),
]
# (stage, pattern) in order of precedence for one frame.
FRAME_STAGES = [
    ("commit", r"fdatasync|fsync|sqlite3WalFrames|CommitPhase|sqlite3_exec|PQpipelineSync"),
    ("lookup", r"find_codes"),
    ("insert", r"record_one|add_count|SqliteWriter::record|PgWriter::record|sqlite3_step"),
    ("identity", r"identity_of|new_registration_code|EVP_|SHA256|sha256|RAND_bytes"),
    ("parse", r"parse_registration|percent_decode|\brecv|__libc_recv|recvfrom|\bread\b"),
    ("hand-off", r"Writer::submit|count_resend|note_resend|known_code|CodeCache|"
                 r"MHD_suspend_connection|MHD_resume_connection|notify_one|notify_all|"
                 r"futex|pthread_cond|eventfd|Writer::run|Writer::write|Writer::commit|"
                 r"Ticket|answer_later"),
    ("answer", r"respond|MHD_create_response|MHD_queue_response|sendmsg|\bsend\b|__send|"
               r"shutdown|\bclose\b|__close"),
    ("accept and poll", r"accept4|epoll_wait|epoll_ctl|setsockopt|fcntl|Acceptor::|"
                        r"MHD_add_connection"),
]
COMPILED = [(stage, re.compile(p)) for stage, p in FRAME_STAGES]
OWNING = [(stage, re.compile(p)) for stage, p in OWNING_STAGES]


def classify(comm, frames):
    for stage, pattern in OWNING:
        if any(pattern.search(frame) for frame in frames):
            return stage
    for frame in frames:  # innermost first
        for stage, pattern in COMPILED:
            if pattern.search(frame):
                return stage
    if "libmicrohttpd" in " ".join(frames) or comm.startswith("MHD"):
        return "HTTP library, other"
    return "other"


def samples(lines):
    comm, frames = None, []
    for line in lines:
        if not line.strip():
            if comm is not None:
                yield comm, frames
            comm, frames = None, []
        elif not line.startswith(("\t", " " * 8)) and comm is None:
            comm = line.strip()
        else:
            parts = line.strip().split(None, 1)
            frames.append(parts[1] if len(parts) > 1 else parts[0])
    if comm is not None:
        yield comm, frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hz", type=float, required=True, help="perf record's sampling rate")
    ap.add_argument("--requests", type=int, required=True, help="requests served while recorded")
    ap.add_argument("--label", default="")
    args = ap.parse_args()
    counts = collections.Counter()
    total = 0
    for comm, frames in samples(sys.stdin):
        counts[classify(comm, frames)] += 1
        total += 1
    per = lambda n: n / args.hz / args.requests * 1e6
    print(f"{args.label} CPU per request by stage ({total} samples, {args.requests} requests):")
    order = ([s for s, _ in FRAME_STAGES] + [s for s, _ in OWNING_STAGES] +
             ["HTTP library, other", "other"])
    for stage in order:
        if counts[stage]:
            print(f"  {stage:20s} {per(counts[stage]):7.1f} us  {100 * counts[stage] / total:5.1f} %")
    print(f"  {'total':20s} {per(total):7.1f} us")


if __name__ == "__main__":
    main()
