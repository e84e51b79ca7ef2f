"""A small numpy model of the selection engine, for comparing picks on random inputs."""
import numpy as np

F = np.float32
FLOOR = F(1e-8)
EXCLUDED = F(-3.4028235e38)


def _contribution(utilities, strength):
    floored = np.where(utilities > FLOOR, utilities, FLOOR).astype(F)
    return (np.log(floored) * F(strength)).astype(F)


class Weighting:
    def __init__(self, weights, strength):
        self.w, self.strength, self.total = np.asarray(weights, F), F(strength), F(0)

    def utilities(self):
        return self.w + self.total

    def add(self, i):
        self.total = F(self.w[i] + self.total)


class Diversifying:
    def __init__(self, embeddings, strength):
        self.e = np.asarray(embeddings, F)
        self.half_norms = (np.einsum("ij,ij->i", self.e, self.e) * F(0.5)).astype(F)
        self.min = np.full(len(self.e), F(1e8), F)
        self.chosen, self.strength = [], F(strength)

    def utilities(self):
        offset = F(0)
        if len(self.chosen) >= 2:
            for w in self.chosen:
                offset = F(offset + self.min[w])
        return self.min + offset

    def add(self, i):
        d = (self.half_norms - self.e @ self.e[i]) + self.half_norms[i]
        saved = self.min[i]
        self.min = np.minimum(self.min, d.astype(F))
        self.min[i] = saved
        self.chosen.append(i)


class Balancing:
    def __init__(self, rows, target, strength):
        self.p, self.t = np.asarray(rows, F), np.asarray(target, F)
        self.mass, self.strength = np.zeros(self.p.shape[1], F), F(strength)

    def utilities(self):
        a = self.p + self.mass
        total = np.zeros(len(a), F)
        for k in range(a.shape[1]):  # row sums and the product below in the order of the classes
            total = (total + a[:, k]).astype(F)
        q = a / (total + F(1e-10))[:, None]
        g = np.log(q + F(1e-10))
        big_l = np.zeros(len(g), F)
        for k in range(g.shape[1]):
            big_l = (big_l + g[:, k] * self.t[k]).astype(F)
        return (F(-1) / np.minimum(big_l + F(1e-10), F(-1e-10))).astype(F)

    def add(self, i):
        self.mass = self.mass + self.p[i]


def run(strategies, n_total, picks):
    chosen = []
    for _ in range(picks):
        scores = np.zeros(n_total, F)
        for s in strategies:
            scores = (scores + _contribution(s.utilities(), s.strength)).astype(F)
        scores[chosen] = EXCLUDED
        pick = int(np.argmax(scores))  # first index among equal maxima
        for s in strategies:
            s.add(pick)
        chosen.append(pick)
    return chosen
