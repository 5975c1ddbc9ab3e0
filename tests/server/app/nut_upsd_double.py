#!/usr/bin/env python3
"""A small stand-in for NUT's upsd: one UPS, fixed variables, the instant commands and
writable variables it is told to list; every request line is appended to a log file.

usage: nut_upsd_double.py PORTFILE LOGFILE UPS "CMD1 CMD2" "RW1 RW2"
Listens on 127.0.0.1 on a free port and writes the port number to PORTFILE.

A hostile upsd on demand: LOGFILE.mode, read for every request, holds a mode and the
ups.status to give ("trickle OL"). Modes: normal; trickle (LIST VAR one line a second);
silent (LIST VAR never answered); twice (every answer sent twice); garbage (LIST VAR
answered with junk). Every other request is answered normally in every mode.
"""
import os
import socketserver
import sys
import time

port_file, log_file, ups = sys.argv[1], sys.argv[2], sys.argv[3]
commands = sys.argv[4].split()
writable = sys.argv[5].split()
variables = {
    "ups.status": "OL",
    "input.voltage": "231.0",
    "output.voltage": "230.0",
    "battery.charge": "97",
    "ups.load": "12",
    "ups.mfr": "Double",
    "ups.model": "Recorder 1",
}


def read_mode():
    try:
        with open(log_file + ".mode") as f:
            words = f.read().split(None, 1)
    except OSError:
        return "normal", variables["ups.status"]
    return words[0], words[1].strip() if len(words) > 1 else variables["ups.status"]


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            self.serve()
        except OSError:
            pass  # the client went away

    def serve(self):
        for raw in self.rfile:
            line = raw.decode("ascii", "replace").rstrip("\r\n")
            with open(log_file, "a") as log:
                log.write(line + "\n")
            words = line.split()
            mode, status = read_mode()
            out = "ERR UNKNOWN-COMMAND\n"
            if words[:2] == ["LIST", "VAR"]:
                values = dict(variables, **{"ups.status": status})
                out = "BEGIN LIST VAR %s\n" % ups
                out += "".join('VAR %s %s "%s"\n' % (ups, k, v) for k, v in values.items())
                out += "END LIST VAR %s\n" % ups
                if mode == "silent":
                    continue
                if mode == "garbage":
                    out = "\x01\x7fno such answer\nVAR %s\n" % ups
                if mode == "trickle":
                    for piece in out.splitlines(True):
                        self.wfile.write(piece.encode())
                        self.wfile.flush()
                        time.sleep(1.0)
                    continue
            elif words[:2] == ["LIST", "CMD"]:
                out = "BEGIN LIST CMD %s\n" % ups
                out += "".join("CMD %s %s\n" % (ups, c) for c in commands)
                out += "END LIST CMD %s\n" % ups
            elif words[:2] == ["LIST", "RW"]:
                out = "BEGIN LIST RW %s\n" % ups
                out += "".join('RW %s %s "20"\n' % (ups, c) for c in writable)
                out += "END LIST RW %s\n" % ups
            elif words[:1] in (["USERNAME"], ["PASSWORD"], ["SET"], ["INSTCMD"]):
                out = "OK\n"
            elif words[:1] == ["LOGOUT"]:
                self.wfile.write(b"OK Goodbye\n")
                return
            self.wfile.write((out * 2 if mode == "twice" else out).encode())


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server(("127.0.0.1", 0), Handler) as server:
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()
