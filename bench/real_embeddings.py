"""Builds a real embedding set offline: sentence embeddings (width 384) of docstrings.

Runs in the benchmark environment (.venv-bench; see requirements-bench.txt, which adds
`huggingface_hub`, `tokenizers` and `safetensors`). The texts are the docstrings of the
Python standard library and of the packages installed in the running environment, read with
`ast` (nothing is imported); each is labelled by its top-level package or stdlib module; each of the first three paragraphs of a
docstring is one text. The
model is sentence-transformers/all-MiniLM-L6-v2, its weights, configuration and tokenizer
fetched from the Hugging Face hub on first use (then read from the hub's local cache); it runs
here in numpy (BERT encoder, mean pooling, unit length), so no deep-learning framework is
needed.

    python bench/real_embeddings.py OUT.npz [--rows N] [--max-tokens T] [--token-mean]

--token-mean skips the encoder: each text becomes the mean of the model's input vectors of its
tokens, at unit length (a bag-of-words embedding of the same width; seconds instead of the
encoder's minutes, for a machine too busy to run the encoder).

OUT.npz holds `embeddings` (rows × 384 float32) and `labels` (int, one per row); the same
environment gives the same file. The data is not kept in the repository: this script
regenerates it (about 5 minutes on 2 cores).
"""

import argparse
import ast
import hashlib
import json
import math
import os
import sys
import sysconfig

import numpy as np

MODEL = "sentence-transformers/all-MiniLM-L6-v2"
MODEL_REVISION = "main"


def source_files():
    """(label, path) of every .py file of the stdlib and of site-packages, in a fixed order."""
    roots = [("stdlib", sysconfig.get_paths()["stdlib"]), ("site", sysconfig.get_paths()["purelib"])]
    for kind, root in roots:
        for top in sorted(os.listdir(root)):
            if top in ("site-packages", "test", "tests", "idlelib", "lib2to3", "pip",
                       "setuptools", "pkg_resources", "_distutils_hack") or top.endswith(
                           (".dist-info", ".egg-info")):
                continue
            path = os.path.join(root, top)
            label = top[:-3] if top.endswith(".py") else top
            if os.path.isfile(path) and top.endswith(".py"):
                yield label, path
            elif os.path.isdir(path):
                for folder, dirs, files in os.walk(path):
                    dirs.sort()
                    for name in sorted(files):
                        if name.endswith(".py"):
                            yield label, os.path.join(folder, name)


def docstrings(max_chars=400, max_paragraphs=3):
    """Unique (label, text) pairs: the first paragraphs of every docstring, each cut to max_chars."""
    seen = set()
    for label, path in source_files():
        try:
            with open(path, encoding="utf-8") as handle:
                tree = ast.parse(handle.read())
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if not isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef,
                                     ast.AsyncFunctionDef)):
                continue
            text = ast.get_docstring(node)
            if not text:
                continue
            for paragraph in text.strip().split("\n\n")[:max_paragraphs]:
                paragraph = " ".join(paragraph.split())[:max_chars]
                # Prose only: no short fragments, no parameter tables or code examples.
                if (len(paragraph) < 40 or paragraph in seen or paragraph.startswith(">>>")
                        or set(paragraph) <= set("-= ")):
                    continue
                seen.add(paragraph)
                yield label, paragraph


class MiniLM:
    """all-MiniLM-L6-v2 in numpy: 6 BERT layers of width 384, mean pooling, unit length."""

    def __init__(self, model_dir):
        from safetensors.numpy import load_file
        from tokenizers import Tokenizer

        self.w = {k.removeprefix("bert."): v.astype(np.float32)
                  for k, v in load_file(os.path.join(model_dir, "model.safetensors")).items()}
        with open(os.path.join(model_dir, "config.json")) as handle:
            config = json.load(handle)
        self.layers = config["num_hidden_layers"]
        self.heads = config["num_attention_heads"]
        self.eps = config["layer_norm_eps"]
        self.tokenizer = Tokenizer.from_file(os.path.join(model_dir, "tokenizer.json"))

    def _norm(self, x, name):
        mean = x.mean(-1, keepdims=True)
        var = ((x - mean) ** 2).mean(-1, keepdims=True)
        return (x - mean) / np.sqrt(var + self.eps) * self.w[name + ".weight"] + self.w[name + ".bias"]

    def _dense(self, x, name):
        # Python floats and float32 arrays only: a float64 operand would send the products to
        # numpy's slow mixed-type loops.
        flat = x.reshape(-1, x.shape[-1]) @ self.w[name + ".weight"].T + self.w[name + ".bias"]
        return flat.reshape(*x.shape[:-1], -1)

    def encode(self, texts, max_tokens):
        from scipy.special import erf

        self.tokenizer.enable_truncation(max_tokens)
        self.tokenizer.enable_padding()
        batch = self.tokenizer.encode_batch(texts)
        ids = np.array([e.ids for e in batch])
        mask = np.array([e.attention_mask for e in batch], dtype=np.float32)
        b, t = ids.shape
        w = self.w
        x = (w["embeddings.word_embeddings.weight"][ids]
             + w["embeddings.position_embeddings.weight"][:t][None]
             + w["embeddings.token_type_embeddings.weight"][0])
        x = self._norm(x, "embeddings.LayerNorm")
        h = self.heads
        width = x.shape[-1] // h
        bias = ((1.0 - mask) * -1e9)[:, None, None, :]
        for layer in range(self.layers):
            p = f"encoder.layer.{layer}."
            q, k, v = (self._dense(x, p + "attention.self." + n).reshape(b, t, h, width)
                       .transpose(0, 2, 1, 3) for n in ("query", "key", "value"))
            scores = q @ k.transpose(0, 1, 3, 2) / math.sqrt(width) + bias
            scores = np.exp(scores - scores.max(-1, keepdims=True))
            scores /= scores.sum(-1, keepdims=True)
            context = (scores @ v).transpose(0, 2, 1, 3).reshape(b, t, h * width)
            x = self._norm(x + self._dense(context, p + "attention.output.dense"),
                           p + "attention.output.LayerNorm")
            inner = self._dense(x, p + "intermediate.dense")
            inner = 0.5 * inner * (1.0 + erf(inner / math.sqrt(2.0)))
            x = self._norm(x + self._dense(inner, p + "output.dense"), p + "output.LayerNorm")
        pooled = (x * mask[..., None]).sum(1) / np.maximum(mask.sum(1, keepdims=True), 1e-9)
        return pooled / np.linalg.norm(pooled, axis=1, keepdims=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--rows", type=int, default=60000)
    parser.add_argument("--max-tokens", type=int, default=16)
    parser.add_argument("--token-mean", action="store_true")
    args = parser.parse_args()

    from huggingface_hub import snapshot_download

    model_dir = snapshot_download(MODEL, revision=MODEL_REVISION,
                                  allow_patterns=["config.json", "model.safetensors",
                                                  "tokenizer.json"])
    pairs = list(docstrings())
    # A fixed subset when there are more texts than asked for: by a hash of the text, so the
    # choice does not depend on the order of the files.
    if len(pairs) > args.rows:
        pairs.sort(key=lambda p: hashlib.sha1(p[1].encode()).digest())
        pairs = pairs[:args.rows]
    names = sorted({label for label, _ in pairs})
    labels = np.array([names.index(label) for label, _ in pairs])
    texts = [text for _, text in pairs]
    print(f"{len(texts)} docstrings, {len(names)} labels", file=sys.stderr)

    model = MiniLM(model_dir)
    if args.token_mean:
        model.tokenizer.enable_truncation(args.max_tokens)
        table = model.w["embeddings.word_embeddings.weight"]
        out = np.stack([table[e.ids[1:-1] or e.ids].mean(0)
                        for e in model.tokenizer.encode_batch(texts)]).astype(np.float32)
        out /= np.linalg.norm(out, axis=1, keepdims=True)
        np.savez(args.out, embeddings=out, labels=labels)
        return
    # Batches of texts of similar length waste little on padding.
    order = sorted(range(len(texts)), key=lambda i: len(texts[i]))
    out = np.empty((len(texts), 384), dtype=np.float32)
    step = 256
    for start in range(0, len(order), step):
        chosen = order[start:start + step]
        out[chosen] = model.encode([texts[i] for i in chosen], args.max_tokens)
        if start // step % 10 == 0:
            print(f"  {start + len(chosen)} / {len(texts)}", file=sys.stderr)
    np.savez(args.out, embeddings=out, labels=labels)


if __name__ == "__main__":
    main()
