"""A stand-in for the device-buffer harness (fixture `dev`) until it is merged: device buffers
made with the CPU device's malloc, filled and read through its direct access, freed when the
test ends. Same interface: dev.upload(a), dev.empty(shape, dtype), dev.zeros(shape, dtype),
buf.ptr, buf.get(), dev.stream(), dev.synchronize(stream=None)."""
import numpy as np
import pytest


class Buffer:
    def __init__(self, dev, shape, dtype):
        self.dev, self.shape, self.dtype = dev, tuple(shape), np.dtype(dtype)
        self.nbytes = int(np.prod(self.shape, dtype=np.int64)) * self.dtype.itemsize
        self.ptr = dev.hooks.malloc(max(self.nbytes, 1))

    def get(self):
        """The buffer's contents, after the device has finished the work enqueued so far."""
        self.dev.synchronize()
        raw = self.dev.hooks.read(self.ptr, self.nbytes)
        return np.frombuffer(raw, self.dtype).reshape(self.shape).copy()


class Device:
    def __init__(self, hooks):
        self.hooks = hooks
        self._buffers, self._streams = [], []

    def empty(self, shape, dtype):
        buf = Buffer(self, shape if isinstance(shape, tuple) else (shape,), dtype)
        self._buffers.append(buf)
        return buf

    def zeros(self, shape, dtype):
        buf = self.empty(shape, dtype)
        self.hooks.memset(buf.ptr, 0, max(buf.nbytes, 1))
        return buf

    def upload(self, a):
        a = np.ascontiguousarray(a)
        buf = self.empty(a.shape, a.dtype)
        self.hooks.write(buf.ptr, a)
        return buf

    def stream(self):
        s = self.hooks.stream_create(True)
        self._streams.append(s)
        return s

    def synchronize(self, stream=None):
        if stream is None:
            self.hooks.device_synchronize()
        else:
            self.hooks.stream_synchronize(stream)

    def close(self):
        self.hooks.device_synchronize()
        for s in self._streams:
            self.hooks.stream_destroy(s)
        for b in self._buffers:
            self.hooks.free(b.ptr)


@pytest.fixture
def dev(clean_device):
    d = Device(clean_device)
    yield d
    clean_device.clear_failures()
    d.close()
