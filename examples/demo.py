"""Picks a few samples from a small synthetic pool with all three kinds of strategy."""
import random

import vornish_ketrel as vk

random.seed(7)
n = 200
embeddings = [[random.gauss(0, 1) for _ in range(8)] for _ in range(n)]
weights = [random.random() for _ in range(n)]
labels = [i % 4 for i in range(n)]
class_distributions = [[1.0 if c == label else 0.0 for c in range(4)] for label in labels]

selection = vk.Selection()
selection.add_weighting_strategy(weights, 1.0)
selection.add_diversifying_strategy(embeddings, 1.0)
selection.add_balancing_strategy(class_distributions, [0.25] * 4, 1.0)
picks = selection.run_selection(n, 12)
print("picked:", picks)
print("classes:", [labels[i] for i in picks])
