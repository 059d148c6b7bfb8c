import numpy as np

# (BGR channel, detection score) in detection order: red, blue, green.
_SQUARES = ((2, 0.95), (0, 0.5), (1, 0.9))


class Face:
    def __init__(self, bbox, score, embedding):
        self.bbox = np.asarray(bbox, dtype=np.float32)
        self.det_score = score
        self.normed_embedding = embedding
        self.kps = None


class FaceAnalysis:
    def __init__(self, name="buffalo_l", root="~/.insightface", providers=None, **kwargs):
        self.name = name
        self.root = root
        self.providers = providers

    def prepare(self, ctx_id=0, det_size=(640, 640)):
        self.det_size = det_size

    def get(self, frame):
        faces = []
        frame = frame.astype(np.int32)
        for channel, score in _SQUARES:
            others = [c for c in range(3) if c != channel]
            mask = (frame[:, :, channel] > 160) & (frame[:, :, others[0]] < 90) & (frame[:, :, others[1]] < 90)
            ys, xs = np.nonzero(mask)
            if len(xs) < 20:
                continue
            embedding = np.zeros(8, dtype=np.float32)
            embedding[channel] = 1.0
            faces.append(Face([xs.min(), ys.min(), xs.max() + 1, ys.max() + 1], score, embedding))
        return faces
