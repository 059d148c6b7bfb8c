# Test stand-in for the few tensor operations the title embedder helper uses,
# on nested lists: enough to run the real helper script end to end.
import builtins
import contextlib

__version__ = "0-test"


class _Cuda:
    @staticmethod
    def is_available():
        return False


cuda = _Cuda()


def _zip(a, b, op):
    if isinstance(a, list):
        return [_zip(x, y, op) for x, y in zip(a, b)]
    return op(a, b)


def _leaves(a, op):
    if isinstance(a, list):
        return [_leaves(x, op) for x in a]
    return op(a)


def _shape(a):
    shape = []
    while isinstance(a, list):
        shape.append(len(a))
        a = a[0] if a else None
    return tuple(shape)


class Tensor:
    def __init__(self, data):
        self.data = data

    def to(self, device):
        return self

    def cpu(self):
        return self

    def float(self):
        return Tensor(_leaves(self.data, float))

    def tolist(self):
        return self.data

    def size(self):
        return _shape(self.data)

    def unsqueeze(self, dim):
        return Tensor(_leaves(self.data, lambda x: [x]))

    def expand(self, shape):
        width = shape[-1]
        return Tensor([[cell * width for cell in row] for row in self.data])

    def sum(self, dim):
        return Tensor([[builtins.sum(col) for col in zip(*batch)] for batch in self.data])

    def __mul__(self, other):
        return Tensor(_zip(self.data, other.data, lambda a, b: a * b))

    def __truediv__(self, other):
        return Tensor(_zip(self.data, other.data, lambda a, b: a / b))


def sum(tensor, dim):  # noqa: A001 - mirrors the real module
    return tensor.sum(dim)


def clamp(tensor, min):  # noqa: A002
    return Tensor(_leaves(tensor.data, lambda x: x if x > min else min))


@contextlib.contextmanager
def no_grad():
    yield


from . import nn  # noqa: E402
