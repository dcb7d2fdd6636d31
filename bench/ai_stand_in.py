"""The model provider of bench/ai_memory.sh, served by tests/api/fake_provider.py:

    python3 tests/api/fake_provider.py bench/ai_stand_in.py

Answers at once: embeddings with small deterministic vectors (DIM
components, from the text's hash, so one text always gets one vector) and
chat completions with a short summary and one tag, so the per-document work
of an open costs the program what it costs with a real provider, minus the
wait. GET /stats tells how many of each it served and how long it has been
idle, which is how the bench sees that the work has ended.
"""
import hashlib
import json
import os
import struct
import threading
import time

DIM = int(os.environ.get("DIM", "384"))
_lock = threading.Lock()
_stats = {"chat": 0, "embed": 0, "inputs": 0, "last": time.monotonic()}


def _vector(text):
    seed = hashlib.sha256(text.encode()).digest()
    out = []
    block = seed
    while len(out) < DIM:
        block = hashlib.sha256(block).digest()
        out.extend(b / 127.5 - 1.0 for b in block)
    return [round(x, 4) for x in out[:DIM]]


def _count(kind, inputs=0):
    with _lock:
        _stats[kind] += 1
        _stats["inputs"] += inputs
        _stats["last"] = time.monotonic()


class H(StandIn):  # noqa: F821 (given by fake_provider.py)
    # Headers and body go out in separate writes: without this every reply
    # waits for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def do_GET(self):
        with _lock:
            stats = dict(_stats)
        stats["idle"] = time.monotonic() - stats.pop("last")
        self.reply(stats)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        if self.path.endswith("/embeddings"):
            inputs = body.get("input", [])
            if isinstance(inputs, str):
                inputs = [inputs]
            _count("embed", len(inputs))
            self.reply({
                "object": "list",
                "data": [{"object": "embedding", "index": i, "embedding": _vector(t)} for i, t in enumerate(inputs)],
                "model": body.get("model", ""),
                "usage": {"prompt_tokens": sum(len(t) // 4 for t in inputs), "total_tokens": 0},
            })
            return
        _count("chat")
        answer = json.dumps({"summary": "A short note kept for the benchmark.", "tags": ["bench"]})
        if body.get("stream"):
            self.begin_stream()
            self.event({"choices": [{"index": 0, "delta": {"content": answer}}]})
            self.event({"choices": [], "usage": {"prompt_tokens": 100, "completion_tokens": 20}})
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
            return
        self.reply({
            "choices": [{"index": 0, "message": {"role": "assistant", "content": answer}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 100, "completion_tokens": 20},
        })
