#!/usr/bin/env python3
"""Runs the shell examples of the operator's documents against the built programs.

Every code block (indented or fenced) of the documents given must have a
marker, an HTML comment on the line before it (a blank line may come between):

  <!-- example: run -->             run in a fresh temporary folder
  <!-- example: run in /tmp/t -->   the same, with /tmp/t standing for that folder
  <!-- example: run with plugin --> the same, beside a running plugin and agent:
                                    S names the plugin's socket (a line that
                                    sets S is left out), the configuration is
                                    tarnwick_cfg.json in the folder
  <!-- example: file etc/PATH -->   the file the plugin writes at PATH under
                                    TARNWICK_ETC_DIR when it starts, its
                                    followed file shown as
                                    /var/log/tarnwick/rfc5424.log
  <!-- example: not run: REASON --> not run, and the reason says why

The folder holds the files of docs/examples/, an etc/ folder named by
TARNWICK_ETC_DIR, and a `service` stand-in first on PATH; the built tarnwick
and tarnwick-agent come next on PATH.

A block whose lines start with "$ " is a transcript: each such command runs,
in order, in one shell, and its standard output must be the lines shown
below it ("..." stands for any lines). Any other block runs as one bash
script with `set -euo pipefail`; it must exit 0.

usage: run_doc_examples.py SOURCE_DIR BIN_DIR DOC...
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MARK = re.compile(r"^<!-- example: (run|run in /tmp/t|run with plugin|file etc/[-a-z0-9._/]+|not run: .+) -->$")


def blocks(path):
    """(line number, marker or None, lines) for every code block of the file."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out = []
    i = 0
    in_list = False
    while i < len(lines):
        line = lines[i]
        prev = [l for l in lines[max(0, i - 2):i] if l.strip()]
        marker = None
        for p in reversed(prev):
            m = MARK.match(p.strip())
            if m:
                marker = m.group(1)
            elif p.strip().startswith("<!-- example:"):
                marker = "bad: " + p.strip()
            break
        if line.startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            out.append((i + 1, marker, lines[i + 1:j], line[3:].strip()))
            i = j + 1
            continue
        # An indented block starts after a blank line, outside a list item.
        before = lines[i - 1].strip() if i > 0 else ""
        starts = line.startswith("    ") and line.strip() and (not before or before.startswith("<!-- example:"))
        if starts and not in_list:
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            body = [l[4:] for l in lines[i:j]]
            while body and not body[-1].strip():
                body.pop()
            out.append((i + 1, marker, body, ""))
            i = j
            continue
        if re.match(r"^\s*([-*]|\d+\.) ", line):
            in_list = True
        elif not line.strip():
            pass
        elif not line.startswith(" "):
            in_list = False
        i += 1
    return out


def make_folder(src, bin_dir):
    t = tempfile.mkdtemp(prefix="twk-doc-")
    examples = os.path.join(src, "docs", "examples")
    for name in os.listdir(examples):
        shutil.copy(os.path.join(examples, name), t)
    # The examples' configuration follows a file of the folder.
    cfg = os.path.join(t, "tarnwick_cfg.json")
    with open(cfg) as f:
        text = f.read().replace("/var/log/tarnwick/rfc5424.log", os.path.join(t, "rfc5424.log"))
    with open(cfg, "w") as f:
        f.write(text)
    for d in ("etc/rsyslog.d", "etc/logrotate.d", "shim"):
        os.makedirs(os.path.join(t, d))
    shim = os.path.join(t, "shim", "service")
    with open(shim, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../service.calls\"\n")
    os.chmod(shim, 0o755)
    env = dict(os.environ)
    env["PATH"] = os.path.join(t, "shim") + ":" + bin_dir + ":" + env.get("PATH", "/usr/bin:/bin")
    env["TARNWICK_ETC_DIR"] = os.path.join(t, "etc")
    for k in list(env):
        if k.startswith("TWK_"):
            del env[k]
    return t, env


def listening(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_for(cond, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return False


class Plugin:
    """A reference agent and the plugin on tarnwick_cfg.json of the folder."""

    def __init__(self, t, env, bin_dir):
        self.t = t
        p = lambda n: os.path.join(t, n)
        self.socket = p("plugin.sock")
        self.agent = subprocess.Popen([os.path.join(bin_dir, "tarnwick-agent"), "serve", "--pipe", p("agent.sock"), "--out", p("events.jsonl")],
                                      cwd=t, env=env, stdout=subprocess.DEVNULL)
        if not wait_for(lambda: listening(p("agent.sock"))):
            raise RuntimeError("the agent did not listen")
        self.plugin = subprocess.Popen([os.path.join(bin_dir, "tarnwick"), p("tarnwick_cfg.json"), p("tarnwick.log"), self.socket,
                                        p("agent.sock"), p("logger.sock")], cwd=t, env=env,
                                       stdout=subprocess.DEVNULL)
        if not wait_for(lambda: listening(self.socket) or self.plugin.poll() is not None):
            raise RuntimeError("the plugin did not listen")

    def stop(self):
        for proc in (self.plugin, self.agent):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def transcript(body):
    """[(command, expected lines)] of a transcript block."""
    steps = []
    for line in body:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return steps


def matches(expected, got):
    if not expected:
        return not got
    if expected[0] == "...":
        return any(matches(expected[1:], got[k:]) for k in range(len(got) + 1))
    return bool(got) and got[0] == expected[0] and matches(expected[1:], got[1:])


def run_block(src, bin_dir, where, marker, body):
    t, env = make_folder(src, bin_dir)
    plugin = None
    try:
        if marker.startswith("file "):
            plugin = Plugin(t, env, bin_dir)
            written = os.path.join(t, marker[len("file "):])
            if not wait_for(lambda: os.path.exists(written)):
                return "%s: the plugin wrote no %s" % (where, marker[len("file "):])
            got = open(written).read().replace(os.path.join(t, "rfc5424.log"), "/var/log/tarnwick/rfc5424.log")
            if got.rstrip("\n").split("\n") != body:
                return "%s: the plugin writes\n%s" % (where, got)
            return None
        if marker == "run with plugin":
            plugin = Plugin(t, env, bin_dir)
            env["S"] = plugin.socket
            body = [l for l in body if not re.match(r"^(\$ )?\s*S=", l)]
        if marker == "run in /tmp/t":
            body = [l.replace("/tmp/t", t) for l in body]
        steps = transcript(body)
        if steps:
            script = ["cd " + t]
            for k, (cmd, _) in enumerate(steps):
                script.append("{ %s ; } > .out.%d 2>> .err" % (cmd, k))
            r = subprocess.run(["bash", "-c", "\n".join(script)], cwd=t, env=env, timeout=120)
            for k, (cmd, want) in enumerate(steps):
                got = open(os.path.join(t, ".out.%d" % k)).read().rstrip("\n")
                got_lines = got.split("\n") if got else []
                if not matches(want, got_lines):
                    return "%s: $ %s\n  want:\n    %s\n  got:\n    %s\n  stderr: %s" % (
                        where, cmd, "\n    ".join(want), "\n    ".join(got_lines),
                        open(os.path.join(t, ".err")).read())
            return None
        r = subprocess.run(["bash", "-c", "set -euo pipefail\n" + "\n".join(body) + "\nwait\n"], cwd=t, env=env,
                           timeout=120, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            return "%s: exit status %d\n%s" % (where, r.returncode, r.stdout)
        return None
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        return "%s: %s" % (where, e)
    finally:
        if plugin:
            plugin.stop()
        shutil.rmtree(t, ignore_errors=True)


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    src, bin_dir, docs = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3:]
    if not os.path.exists(os.path.join(bin_dir, "tarnwick")) or not os.path.exists(
            os.path.join(bin_dir, "tarnwick-agent")):
        print("the programs are not built", file=sys.stderr)
        return 77
    failures, ran, skipped = [], 0, 0
    for doc in docs:
        path = os.path.join(src, doc)
        for line, marker, body, lang in blocks(path):
            where = "%s:%d" % (doc, line)
            if marker is None:
                failures.append("%s: a code block without a marker (<!-- example: run -->, or not run: REASON)" %
                                where)
                continue
            if marker.startswith("bad: "):
                failures.append("%s: not a marker: %s" % (where, marker[len("bad: "):]))
                continue
            if marker.startswith("not run"):
                skipped += 1
                continue
            ran += 1
            err = run_block(src, bin_dir, where, marker, body)
            print("%s %s" % ("FAIL" if err else "ok  ", where), flush=True)
            if err:
                failures.append(err)
    print("%d examples run, %d marked not run" % (ran, skipped))
    for f in failures:
        print("FAILED " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
