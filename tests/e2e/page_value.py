#!/usr/bin/env python3
"""Waits until a JavaScript expression, evaluated in the page a client shows,
has the expected value.

The page is reached through the client's DevTools endpoint: the client runs
with QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:PORT. Only the standard library is
used, so the WebSocket that DevTools speaks is done by hand (text frames only).

usage: page_value.py PORT PAGE_URL EXPRESSION EXPECTED_JSON [SECONDS]

Exits 0 as soon as the value equals EXPECTED_JSON; otherwise prints the last
value it saw and exits 1 after SECONDS (default 20).
"""
import base64
import json
import os
import socket
import sys
import time
import urllib.request
from urllib.parse import urlparse


class DevToolsPage:
    def __init__(self, socket_url):
        url = urlparse(socket_url)
        self.sock = socket.create_connection((url.hostname, url.port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET {url.path} HTTP/1.1\r\nHost: {url.hostname}:{url.port}\r\n"
             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
             f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n")[0]
        if b" 101 " not in status:
            raise ConnectionError(status.decode(errors="replace"))
        self.last_id = 0

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("DevTools closed the connection")
        self.buffer += chunk

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _send(self, text):
        # A client's frames are masked.
        payload = text.encode()
        n = len(payload)
        if n < 126:
            length = bytes([0x80 | n])
        elif n < 65536:
            length = bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            length = bytes([0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x81]) + length + mask + masked)

    def _receive(self):
        # One whole message; the server's frames are not masked.
        message = b""
        while True:
            first, second = self._take(2)
            n = second & 0x7F
            if n == 126:
                n = int.from_bytes(self._take(2), "big")
            elif n == 127:
                n = int.from_bytes(self._take(8), "big")
            payload = self._take(n)
            opcode = first & 0x0F
            if opcode == 8:
                raise ConnectionError("DevTools closed the connection")
            if opcode in (0, 1):
                message += payload
                if first & 0x80:
                    return message.decode()

    def evaluate(self, expression):
        self.last_id += 1
        self._send(json.dumps({"id": self.last_id, "method": "Runtime.evaluate",
                               "params": {"expression": expression, "returnByValue": True}}))
        while True:
            answer = json.loads(self._receive())
            if answer.get("id") != self.last_id:
                continue
            result = answer.get("result", {})
            if "exceptionDetails" in result:
                return {"exception": result["exceptionDetails"].get("text")}
            return result.get("result", {}).get("value")


def page_socket(port, page_url):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as answer:
        targets = json.load(answer)
    for target in targets:
        if target.get("type") == "page" and target.get("url", "").rstrip("/") == page_url.rstrip("/"):
            return target["webSocketDebuggerUrl"]
    raise LookupError(f"no page at {page_url}; pages: {[t.get('url') for t in targets]}")


def main():
    port, page_url, expression, expected = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    deadline = time.monotonic() + (float(sys.argv[5]) if len(sys.argv) > 5 else 20)
    while True:
        try:
            page = DevToolsPage(page_socket(port, page_url))
            try:
                value = page.evaluate(expression)
            finally:
                page.close()
        except (OSError, ValueError, LookupError) as error:
            value = {"unreachable": str(error)}
        if value == expected:
            return 0
        if time.monotonic() > deadline:
            print("got " + json.dumps(value, ensure_ascii=False), file=sys.stderr)
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
