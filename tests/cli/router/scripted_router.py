#!/usr/bin/python3
"""A router's maintenance FTP service that says what a test tells it to, hostile text included.

Usage: /usr/bin/python3 scripted_router.py SCRIPT.json

The script is a JSON object; every key is optional:

  "replies":    {"PASS": "530 Login \u001b]0;OWNED\u0007 incorrect."}  a verb's whole reply line
                (without CR LF) in place of the usual one
  "files":      {"FIRMINFO": "text"}   pseudo-files served by RETR (TYPE does not change the bytes);
                RETR of any other name gets 550
  "afterImage": {"FIRMINFO": "text"}   replaces entries of "files" once a STOR of a *.frm name has
                taken its data
  "silentReset": true                  STOR RESET takes its data and then gets no final reply
  "resetImage": true                   STOR of a *.frm name: the data connection is reset as soon as
                it is made (SO_LINGER 0), then 451

Everything else is answered as a router does: 220 greeting, USER 331, PASS 230, FEAT 211, TYPE 200,
SYST 215, CWD 250, PORT 200 (active data connections to the address given), PASV 227, STOR 150 then
226 once the data connection has closed. Connections are served one after the other, each on a
thread of its own. Prints "READY <port>" once listening on 127.0.0.1 and exits when stdin reaches end
of file, or after 120 s.
"""

import json
import os
import socket
import struct
import sys
import threading
import time


def serve(conn, script, state):
    files = state["files"]
    replies = script.get("replies", {})
    f = conn.makefile("rb")
    data_to = None
    pasv = None

    def reply(verb, line):
        line = replies.get(verb, line)
        conn.sendall(line.encode("cp932", "replace") + b"\r\n")

    def data_connection():
        nonlocal data_to, pasv
        if pasv is not None:
            pasv.settimeout(5)
            d, _ = pasv.accept()
            pasv.close()
            pasv = None
            return d
        d = socket.create_connection(data_to, timeout=5)
        data_to = None
        return d

    reply("GREETING", "220 scripted router ready.")
    for raw in f:
        line = raw.decode("cp932", "replace").rstrip("\r\n")
        verb, _, arg = line.partition(" ")
        verb = verb.upper()
        if verb == "USER":
            reply(verb, "331 Password required.")
        elif verb == "PASS":
            reply(verb, "230 Logged in.")
        elif verb == "FEAT":
            reply(verb, "211 No features.")
        elif verb == "TYPE":
            reply(verb, "200 Type set.")
        elif verb == "SYST":
            reply(verb, "215 UNIX Type: L8")
        elif verb == "CWD":
            reply(verb, "250 Directory changed.")
        elif verb == "PORT":
            n = [int(x) for x in arg.split(",")]
            data_to = (".".join(map(str, n[:4])), n[4] * 256 + n[5])
            reply(verb, "200 PORT ok.")
        elif verb == "PASV":
            pasv = socket.socket()
            pasv.bind(("127.0.0.1", 0))
            pasv.listen(1)
            p = pasv.getsockname()[1]
            reply(verb, "227 Entering Passive Mode (127,0,0,1,%d,%d)." % (p // 256, p % 256))
        elif verb == "RETR":
            if arg not in files:
                reply(verb, "550 %s: No such file." % arg)
                continue
            body = files[arg].encode("cp932", "replace")
            reply(verb, "150 Opening data connection for %s (%d bytes)." % (arg, len(body)))
            d = data_connection()
            d.sendall(body)
            d.close()
            reply(verb + "-END", "226 Transfer complete.")
        elif verb == "STOR":
            reply(verb, "150 Ok to send data.")
            d = data_connection()
            if arg.endswith(".frm") and script.get("resetImage"):
                d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                d.close()
                reply(verb + "-END", "451 Data connection reset, transfer aborted.")
                continue
            d.settimeout(10)
            while d.recv(65536):
                pass
            d.close()
            if arg.endswith(".frm"):
                files.update(script.get("afterImage", {}))
            if arg == "RESET" and script.get("silentReset"):
                continue
            reply(verb + "-END", "226 Transfer complete.")
        elif verb == "QUIT":
            reply(verb, "221 Bye.")
            break
        else:
            reply(verb, "502 Not implemented.")
    conn.close()


def main():
    with open(sys.argv[1], encoding="utf-8") as s:
        script = json.load(s)
    state = {"files": dict(script.get("files", {}))}
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(0.2)
    print("READY %d" % server.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        conn.settimeout(30)
        threading.Thread(target=serve, args=(conn, script, state), daemon=True).start()
    os._exit(0)


if __name__ == "__main__":
    main()
