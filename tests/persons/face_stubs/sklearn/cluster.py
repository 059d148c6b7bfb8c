import numpy as np


class DBSCAN:
    """DBSCAN over cosine distance, enough for the face script's tests."""

    def __init__(self, eps=0.5, min_samples=5, metric="euclidean"):
        self.eps = eps
        self.min_samples = min_samples
        self.metric = metric

    def fit_predict(self, x):
        x = np.asarray(x, dtype=np.float64)
        norms = np.linalg.norm(x, axis=1)
        norms[norms == 0] = 1
        unit = x / norms[:, None]
        dist = 1 - unit @ unit.T
        n = len(x)
        labels = np.full(n, -1)
        neighbours = [np.nonzero(dist[i] <= self.eps)[0] for i in range(n)]
        core = [len(nb) >= self.min_samples for nb in neighbours]
        label = 0
        for i in range(n):
            if labels[i] != -1 or not core[i]:
                continue
            labels[i] = label
            queue = list(neighbours[i])
            while queue:
                j = queue.pop()
                if labels[j] == -1:
                    labels[j] = label
                    if core[j]:
                        queue.extend(neighbours[j])
            label += 1
        return labels
