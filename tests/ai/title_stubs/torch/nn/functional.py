import math


def normalize(tensor, p=2, dim=1):
    from torch import Tensor

    rows = []
    for row in tensor.data:
        norm = math.sqrt(sum(x * x for x in row)) or 1e-12
        rows.append([x / norm for x in row])
    return Tensor(rows)
