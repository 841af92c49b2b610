#!/usr/bin/env python3
"""A proxy in front of one coordinator that makes itself the cluster's only
agent and answers every agency read with a hostile body: BYTES bytes of
`"",` inside one array. Everything else passes to the coordinator unchanged.
For decode_probes.sh (a one-off measure, not a test).

    hostile_agency_proxy.py COORDINATOR_URL BYTES PORT_FILE

Listens on 127.0.0.1 with a port of the system's choice, written to PORT_FILE.
"""
import http.client
import http.server
import json
import socketserver
import ssl
import sys
import urllib.parse

upstream = urllib.parse.urlsplit(sys.argv[1].replace("tcp://", "http://").replace("ssl://", "https://"))
size = int(sys.argv[2])
hostile = ("[" + '"",' * (size // 3) + '""]').encode()
port = 0


def forward(method, path, headers, body):
    if upstream.scheme == "https":
        conn = http.client.HTTPSConnection(upstream.netloc, context=ssl._create_unverified_context(), timeout=60)
    else:
        conn = http.client.HTTPConnection(upstream.netloc, timeout=60)
    conn.request(method, path, body=body, headers={k: v for k, v in headers.items() if k.lower() != "host"})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, resp.getheaders(), data


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, headers, body):
        self.send_response(status)
        for k, v in headers:
            if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        path = self.path
        if path.split("?")[0].endswith("/_api/agency/read"):
            self.answer(200, [("Content-Type", "application/json")], hostile)
            print("agency read answered", flush=True)
            return
        print(self.command, path, flush=True)
        status, headers, data = forward(self.command, path, dict(self.headers), body)
        if path.split("?")[0].endswith("/_admin/cluster/health") and status == 200:
            # This proxy is the only agent the cluster names.
            health = json.loads(data)
            servers = health.get("Health", {})
            for sid in [s for s, v in servers.items() if str(v.get("Role", "")).upper() == "AGENT"]:
                servers[sid]["Endpoint"] = f"tcp://127.0.0.1:{port}"
            data = json.dumps(health).encode()
        self.answer(status, headers, data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
port = server.server_address[1]
with open(sys.argv[3], "w") as f:
    f.write(str(port))
server.serve_forever()
