"""A stand-in for an OpenAI-compatible model provider, on a loopback port.

    python3 fake_provider.py REPLIES

REPLIES is a Python file. Where it defines a request handler class H (an
http.server handler; it may build on StandIn, which holds what stand-ins
share: reply(obj), begin_stream(), event(obj), gone(seconds)), that class
serves; a stand-in that misbehaves on purpose (endless, slow) is one.
Otherwise REPLIES defines reply(body): given the JSON body of a POST (a chat
completion request), it returns the model's answer as a dict:

    content     the text, or a list of pieces sent one by one on a stream
    tool_calls  the tool calls, as the provider writes them
    usage       {"prompt_tokens": N, "completion_tokens": N}: a last event
                on a stream, a member of a plain completion
    hold        on a stream, seconds to wait after the first piece (a slow
                model), or until the client goes away, whichever comes first

A request with "stream": true gets server-sent events: a delta for each
piece of content, one with the tool calls, the usage, then [DONE]; any
other request one JSON chat completion. Prints its port once it listens.
"""
import http.server
import json
import runpy
import select
import socket
import sys
import time


def wait_for_close(sock, seconds):
    """Returns after SECONDS, or as soon as the peer has closed its end."""
    until = time.monotonic() + seconds
    while (left := until - time.monotonic()) > 0:
        readable, _, _ = select.select([sock], [], [], left)
        if readable and not sock.recv(4096):
            return


class StandIn(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, obj):
        out = json.dumps(obj, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    # An event stream: begin_stream(), then event(obj) for each event.
    def begin_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()

    def event(self, obj):
        self.wfile.write(b"data: " + json.dumps(obj, ensure_ascii=False).encode() + b"\n\n")
        self.wfile.flush()

    # Whether the caller closes the connection within `seconds`.
    def gone(self, seconds):
        ready, _, _ = select.select([self.connection], [], [], seconds)
        return bool(ready) and self.connection.recv(1, socket.MSG_PEEK) == b""

    def log_message(self, *args):
        pass


replies = runpy.run_path(sys.argv[1], init_globals={"StandIn": StandIn})
reply = replies.get("reply")


class Handler(StandIn):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        answer = reply(body)
        if body.get("stream"):
            self.stream(answer)
        else:
            self.complete(answer)

    def complete(self, answer):
        content = answer.get("content", "")
        message = {"role": "assistant", "content": content if isinstance(content, str) else "".join(content)}
        if "tool_calls" in answer:
            message["tool_calls"] = answer["tool_calls"]
        out = {"choices": [{"index": 0, "message": message}]}
        if "usage" in answer:
            out["usage"] = answer["usage"]
        self.reply(out)

    def stream(self, answer):
        self.begin_stream()
        event = self.event
        content = answer.get("content", [])
        pieces = [content] if isinstance(content, str) else content
        try:
            for i, piece in enumerate(pieces):
                event({"choices": [{"index": 0, "delta": {"content": piece}}]})
                if i == 0 and answer.get("hold"):
                    wait_for_close(self.connection, answer["hold"])
            if "tool_calls" in answer:
                event({"choices": [{"index": 0, "delta": {"tool_calls": answer["tool_calls"]}}]})
            if "usage" in answer:
                event({"choices": [], "usage": answer["usage"]})
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), replies.get("H", Handler))
print(server.server_address[1], flush=True)
server.serve_forever()
