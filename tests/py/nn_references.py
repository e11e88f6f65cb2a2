"""Numpy references of the framework's convolution and pooling layers (NCHW / NCDHW), shared by the
neural-network mapper tests. Written from the operators' meaning with plain loops over kernel offsets
or output windows, never from the ONNX operators they are converted to."""
import itertools
import math

import numpy as np


def _window_slices(offsets, starts_step, counts):
    return tuple(slice(o, o + s * (c - 1) + 1, s) for o, s, c in zip(offsets, starts_step, counts))


def conv_ref(x, w, strides, dilations, pads_begin, pads_end, groups):
    """Forward convolution. x [N, C, *S], w [M, C/groups, *K]; pads per spatial axis."""
    x = x.astype(np.float64)
    w = w.astype(np.float64)
    nsp = x.ndim - 2
    pad = [(0, 0), (0, 0)] + [(b, e) for b, e in zip(pads_begin, pads_end)]
    xp = np.pad(x, pad)
    ksz = w.shape[2:]
    outs = [(xp.shape[2 + i] - dilations[i] * (ksz[i] - 1) - 1) // strides[i] + 1 for i in range(nsp)]
    n, c = x.shape[:2]
    m = w.shape[0]
    cg, mg = c // groups, m // groups
    out = np.zeros([n, groups, mg] + outs)
    wg = w.reshape([groups, mg, cg] + list(ksz))
    for koff in itertools.product(*[range(k) for k in ksz]):
        sl = _window_slices([k * d for k, d in zip(koff, dilations)], strides, outs)
        xs = xp[(slice(None), slice(None)) + sl].reshape([n, groups, cg] + outs)
        wk = wg[(Ellipsis,) + koff]  # [G, Mg, Cg]
        out += np.einsum("ngc...,gmc->ngm...", xs, wk)
    return out.reshape([n, m] + outs)


def conv_transpose_ref(x, w, strides, dilations, pads_begin, pads_end, groups, output_size=None,
                       output_padding=None):
    """Transposed convolution: out[o] += x[i] * w[k] at o = i * stride - pad_begin + k * dilation.
    x [N, C, *S], w [C, M/groups, *K]."""
    x = x.astype(np.float64)
    w = w.astype(np.float64)
    nsp = x.ndim - 2
    n, c = x.shape[:2]
    cg = c // groups
    mg = w.shape[1]
    ksz = w.shape[2:]
    ins = x.shape[2:]
    infer = [(ins[i] - 1) * strides[i] - pads_begin[i] - pads_end[i] + dilations[i] * (ksz[i] - 1) + 1
             for i in range(nsp)]
    if output_size is not None:
        size = list(output_size)
    else:
        size = [infer[i] + (output_padding[i] if output_padding else 0) for i in range(nsp)]
    full = [(ins[i] - 1) * strides[i] + dilations[i] * (ksz[i] - 1) + 1 for i in range(nsp)]
    big = [max(full[i], pads_begin[i] + size[i]) for i in range(nsp)]
    acc = np.zeros([n, groups, mg] + big)
    xg = x.reshape([n, groups, cg] + list(ins))
    wg = w.reshape([groups, cg, mg] + list(ksz))
    for koff in itertools.product(*[range(k) for k in ksz]):
        sl = _window_slices([k * d for k, d in zip(koff, dilations)], strides, ins)
        acc[(slice(None), slice(None), slice(None)) + sl] += np.einsum(
            "ngc...,gcm->ngm...", xg, wg[(Ellipsis,) + koff])
    crop = tuple(slice(pads_begin[i], pads_begin[i] + size[i]) for i in range(nsp))
    return acc[(Ellipsis,) + crop].reshape([n, groups * mg] + size)


def pool_out_size(e, k, s, pb, pe, ceil_mode):
    span = e + pb + pe - k
    return (span + s - 1) // s + 1 if ceil_mode else span // s + 1


def pool_ref(x, ksize, strides, pads_begin, pads_end, pooling_type, exclusive=True, ceil_mode=False):
    """Framework pooling: max over the input cells of a window (padding never wins), average over
    the input cells (exclusive) or over the whole kernel (not exclusive)."""
    nsp = x.ndim - 2
    ins = x.shape[2:]
    outs = [pool_out_size(ins[i], ksize[i], strides[i], pads_begin[i], pads_end[i], ceil_mode)
            for i in range(nsp)]
    out = np.zeros(list(x.shape[:2]) + outs, dtype=np.float64)
    for pos in itertools.product(*[range(o) for o in outs]):
        sl = []
        for i, p in enumerate(pos):
            start = p * strides[i] - pads_begin[i]
            end = min(start + ksize[i], ins[i])
            sl.append(slice(max(start, 0), end))
        win = x[(slice(None), slice(None)) + tuple(sl)].astype(np.float64)
        win = win.reshape(win.shape[0], win.shape[1], -1)
        # A window that lies in the padding only: max keeps its start value (the lowest float),
        # an exclusive average divides 0 by 0 cells.
        if pooling_type == "max":
            val = win.max(axis=2) if win.shape[2] else np.finfo(np.float32).min
        else:
            count = win.shape[2] if exclusive else int(np.prod(ksize))
            with np.errstate(invalid="ignore", divide="ignore"):
                val = win.sum(axis=2) / np.float64(count)
        out[(slice(None), slice(None)) + pos] = val
    return out


def adaptive_pool_ref(x, out_sizes, pooling_type):
    nsp = x.ndim - 2
    ins = x.shape[2:]
    out = np.zeros(list(x.shape[:2]) + list(out_sizes), dtype=np.float64)
    for pos in itertools.product(*[range(o) for o in out_sizes]):
        sl = tuple(slice(math.floor(p * ins[i] / out_sizes[i]), math.ceil((p + 1) * ins[i] / out_sizes[i]))
                   for i, p in enumerate(pos))
        win = x[(slice(None), slice(None)) + sl].astype(np.float64).reshape(x.shape[0], x.shape[1], -1)
        out[(slice(None), slice(None)) + pos] = win.max(axis=2) if pooling_type == "max" else win.mean(axis=2)
    return out
