#!/usr/bin/env python3
"""A loopback stand-in for the model providers' HTTP services, used by the
LLM client tests.

Serves 127.0.0.1 on a free port (plain, or TLS with --cert/--key) and prints
"PORT <n>" once listening. The first path segment of a request names a case:
the answer comes from DIR/<case>.json and the request (connection number,
method, path, headers, body) is appended as one JSON line to DIR/<case>.log.

A case file holds one answer plan, or a list of plans served in order, one
per request of the case (once the list is spent the stub answers 410). A
plan holds:
  status        HTTP status (200)
  headers       [[name, value], ...] sent as given
  content_type  the Content-Type sent when headers name none
                ("application/json"; null sends none)
  body          the body text, or
  body_file     a file whose bytes are the body (a recorded answer), or
  body_hex      the body bytes in hex, or
  body_fill     [text, count]: the text repeated count times, between the
                optional body_prefix and body_suffix
  delay_head    seconds to wait before sending the response head
  delay_body    seconds to wait between the response head and its body

With --expect-key-env NAME the stub demands "Authorization: Bearer <key>",
the key read from the variable NAME of its own environment: a request
carrying anything else gets 401 and no plan is spent. Such a log shows the
header as "<expected key>" or "<other key>", never the key itself.
"""
import argparse
import http.server
import itertools
import json
import os
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()
CONNECTIONS = itertools.count(1)
SERVED = {}  # case -> requests answered from its plan list so far


def body_bytes(plan):
    if "body_file" in plan:
        with open(plan["body_file"], "rb") as f:
            return f.read()
    if "body_hex" in plan:
        return bytes.fromhex(plan["body_hex"])
    if "body_fill" in plan:
        text, count = plan["body_fill"]
        fill = text.encode("utf-8") * count
        return plan.get("body_prefix", "").encode("utf-8") + fill + plan.get("body_suffix", "").encode("utf-8")
    return plan.get("body", "").encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "llm-stub"

    def setup(self):
        self.connection_number = next(CONNECTIONS)
        if self.server.tls is not None:
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.answer()

    def do_GET(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        request_body = self.rfile.read(length) if length else b""
        case = self.path.lstrip("/").split("/", 1)[0]
        directory = self.server.case_dir
        headers = [[k.lower(), v] for k, v in self.headers.items()]
        key_ok = True
        if self.server.expected_bearer is not None:
            key_ok = self.headers.get("Authorization") == self.server.expected_bearer
            headers = [[k, ("<expected key>" if key_ok else "<other key>") if k == "authorization" else v]
                       for k, v in headers]
        record = {
            "conn": self.connection_number,
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": request_body.decode("utf-8", "replace"),
        }
        with LOG_LOCK:
            with open(os.path.join(directory, case + ".log"), "a", encoding="utf-8") as log:
                log.write(json.dumps(record, ensure_ascii=False) + "\n")
            plan = self.plan_for(directory, case) if key_ok else {
                "status": 401, "body": '{"error": {"message": "invalid api key"}}'}
        time.sleep(plan.get("delay_head", 0))
        body = body_bytes(plan)
        status = plan.get("status", 200)
        lines = ["HTTP/1.1 %d Stub" % status]
        headers = plan.get("headers", [])
        names = {name.lower() for name, _ in headers}
        content_type = plan.get("content_type", "application/json")
        if "content-type" not in names and content_type is not None:
            lines.append("Content-Type: " + content_type)
        lines.extend("%s: %s" % (name, value) for name, value in headers)
        lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        delay_body = plan.get("delay_body", 0)
        if delay_body:
            self.wfile.write(head)
            self.wfile.flush()
            time.sleep(delay_body)
            self.wfile.write(body)
        else:
            self.wfile.write(head + body)
        self.wfile.flush()
        self.close_connection = True

    @staticmethod
    def plan_for(directory, case):
        try:
            with open(os.path.join(directory, case + ".json"), encoding="utf-8") as f:
                plan = json.load(f)
        except OSError:
            return {"status": 404, "body": "no such case", "content_type": "text/plain"}
        if not isinstance(plan, list):
            return plan
        served = SERVED.get(case, 0)
        if served >= len(plan):
            return {"status": 410, "body": "case exhausted", "content_type": "text/plain"}
        SERVED[case] = served + 1
        return plan[served]


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512

    def handle_error(self, request, client_address):
        pass  # clients that reject the certificate or give up are expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--expect-key-env")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.case_dir = args.dir
    server.tls = None
    server.expected_bearer = None
    if args.expect_key_env:
        server.expected_bearer = "Bearer " + os.environ[args.expect_key_env]
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.tls = ctx
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
