"""Programs written by older framework versions lack attributes that later versions always write.
Such an attribute takes the framework's default: a program without it converts to exactly the
model of the same program with the default written.

One table: operator, attribute, framework default, the program (with every attribute given) and
the opset; each row converts the program once as it is and once without the attribute.
"""
import numpy as np
import pytest

from convert_util import export
from fixture import FP32, INT32, INT64, Program


def one_op(op, inputs, outputs, attrs, feeds, *, params=None, shapes=None, dtypes=None):
    """feeds: name -> (dtype, dims); params: name -> array; every output is fetched."""
    def build(drop=None):
        p = Program()
        for name, (dtype, dims) in feeds.items():
            p.feed(name, dtype, dims)
        for name, array in (params or {}).items():
            p.param(name, array)
        p.op(op, inputs, outputs, {k: v for k, v in attrs.items() if k != drop},
             shapes=shapes, dtypes=dtypes)
        for args in outputs.values():
            for name in args:
                p.fetch(name)
        return p
    build.attrs = attrs
    return build


X4 = {"x": (FP32, [1, 2, 6, 6])}
X5 = {"x": (FP32, [1, 2, 4, 4, 4])}
W = np.linspace(-1, 1, 3 * 2 * 3 * 3, dtype=np.float32).reshape(3, 2, 3, 3)


def conv2d():
    return one_op("conv2d", {"Input": ["x"], "Filter": ["w"]}, {"Output": ["y"]},
                  {"groups": 1, "dilations": [1, 1], "strides": [1, 1], "paddings": [1, 1],
                   "padding_algorithm": "EXPLICIT", "data_format": "NCHW"}, X4,
                  params={"w": W}, shapes={"y": [1, 3, 6, 6]})


def conv3d():
    return one_op("conv3d", {"Input": ["x"], "Filter": ["w"]}, {"Output": ["y"]},
                  {"groups": 1, "dilations": [1, 1, 1], "strides": [1, 1, 1],
                   "paddings": [0, 0, 0], "padding_algorithm": "EXPLICIT",
                   "data_format": "NCDHW"}, X5,
                  params={"w": np.ones([3, 2, 3, 3, 3], np.float32)}, shapes={"y": [1, 3, 2, 2, 2]})


def conv2d_transpose():
    return one_op("conv2d_transpose", {"Input": ["x"], "Filter": ["w"]}, {"Output": ["y"]},
                  {"groups": 1, "dilations": [1, 1], "strides": [2, 2], "paddings": [0, 0],
                   "padding_algorithm": "EXPLICIT", "data_format": "NCHW", "output_size": []},
                  X4, params={"w": np.ones([2, 3, 2, 2], np.float32)},
                  shapes={"y": [1, 3, 12, 12]})


def pool(op, x, ksize):
    n = len(ksize)
    return one_op(op, {"X": ["x"]}, {"Out": ["y"]},
                  {"global_pooling": False, "adaptive": False, "strides": [2] * n,
                   "paddings": [0] * n, "ksize": ksize, "pooling_type": "max",
                   "data_format": "NCHW" if n == 2 else "NCDHW", "ceil_mode": False,
                   "padding_algorithm": "EXPLICIT", "exclusive": True}, x,
                  shapes={"y": [1, 2] + [d // 2 for d in x["x"][1][2:]]})


def interp():
    return one_op("bilinear_interp_v2", {"X": ["x"]}, {"Out": ["y"]},
                  {"data_layout": "NCHW", "align_corners": True, "align_mode": 1, "out_d": -1,
                   "out_h": 9, "out_w": 7, "scale": [], "interp_method": "bilinear"}, X4,
                  shapes={"y": [1, 2, 9, 7]})


def pad3d():
    return one_op("pad3d", {"X": ["x"]}, {"Out": ["y"]},
                  {"paddings": [1, 1, 0, 0, 0, 1], "mode": "constant", "value": 0.5,
                   "data_format": "NCDHW"}, X5, shapes={"y": [1, 2, 5, 4, 6]})


def temporal_shift():
    return one_op("temporal_shift", {"X": ["x"]}, {"Out": ["y"]},
                  {"seg_num": 2, "shift_ratio": 0.25, "data_format": "NCHW"},
                  {"x": (FP32, [4, 4, 3, 3])}, shapes={"y": [4, 4, 3, 3]})


def affine_channel():
    return one_op("affine_channel", {"X": ["x"], "Scale": ["s"], "Bias": ["b"]}, {"Out": ["y"]},
                  {"data_layout": "NCHW"}, X4,
                  params={"s": np.array([1.5, -1], np.float32), "b": np.array([0.5, 2], np.float32)},
                  shapes={"y": [1, 2, 6, 6]})


def fill_constant():
    return one_op("fill_constant", {}, {"Out": ["y"]},
                  {"shape": [2, 3], "dtype": FP32, "value": 1.5, "str_value": ""}, {},
                  shapes={"y": [2, 3]})


def fill_constant_batch_size_like():
    return one_op("fill_constant_batch_size_like", {"Input": ["x"]}, {"Out": ["y"]},
                  {"dtype": FP32, "value": 2.0, "shape": [-1, 2], "str_value": "",
                   "input_dim_idx": 0, "output_dim_idx": 0}, {"x": (FP32, [-1, 3])},
                  shapes={"y": [-1, 2]})


def arg_max():
    return one_op("arg_max", {"X": ["x"]}, {"Out": ["y"]},
                  {"axis": 1, "keepdims": False, "flatten": False, "dtype": INT64},
                  {"x": (FP32, [2, 5])}, shapes={"y": [2]}, dtypes={"y": INT64})


def argsort():
    return one_op("argsort", {"X": ["x"]}, {"Out": ["y"], "Indices": ["i"]},
                  {"axis": -1, "descending": False}, {"x": (FP32, [2, 5])},
                  shapes={"y": [2, 5], "i": [2, 5]}, dtypes={"i": INT64})


def yolo_box():
    return one_op("yolo_box", {"X": ["x"], "ImgSize": ["img"]},
                  {"Boxes": ["boxes"], "Scores": ["scores"]},
                  {"anchors": [10, 13, 16, 30], "class_num": 2, "conf_thresh": 0.3,
                   "downsample_ratio": 8, "clip_bbox": True, "scale_x_y": 1.0,
                   "iou_aware": False, "iou_aware_factor": 0.5},
                  {"x": (FP32, [1, 14, 3, 4]), "img": (INT32, [1, 2])},
                  shapes={"boxes": [1, 24, 4], "scores": [1, 24, 2]})


def roi_align():
    return one_op("roi_align", {"X": ["x"], "ROIs": ["rois"]}, {"Out": ["y"]},
                  {"pooled_height": 2, "pooled_width": 2, "spatial_scale": 1.0,
                   "sampling_ratio": 2, "aligned": False},
                  {"x": (FP32, [1, 2, 8, 8]), "rois": (FP32, [3, 4])}, shapes={"y": [3, 2, 2, 2]})


def unary(op, attrs, shape=(2, 3)):
    return one_op(op, {"X": ["x"]}, {"Out": ["y"]}, attrs, {"x": (FP32, list(shape))},
                  shapes={"y": list(shape)})


def softmax_with_cross_entropy():
    return one_op("softmax_with_cross_entropy", {"Logits": ["x"], "Label": ["l"]},
                  {"Softmax": ["s"], "Loss": ["loss"]},
                  {"axis": -1, "soft_label": False, "ignore_index": -100},
                  {"x": (FP32, [4, 3]), "l": (INT64, [4, 1])},
                  shapes={"s": [4, 3], "loss": [4, 1]})


def scatter():
    return one_op("scatter", {"X": ["x"], "Ids": ["ids"], "Updates": ["u"]}, {"Out": ["y"]},
                  {"overwrite": True}, {"x": (FP32, [4, 3]), "ids": (INT64, [2]),
                                        "u": (FP32, [2, 3])}, shapes={"y": [4, 3]})


def set_value():
    return one_op("set_value", {"Input": ["x"]}, {"Out": ["y"]},
                  {"axes": [1], "starts": [0], "ends": [2], "steps": [1], "shape": [1],
                   "decrease_axes": [], "none_axes": [], "fp32_values": [2.5]},
                  {"x": (FP32, [3, 4])}, shapes={"y": [3, 4]})


def reduce_sum():
    return one_op("reduce_sum", {"X": ["x"]}, {"Out": ["y"]},
                  {"dim": [1], "keep_dim": False, "reduce_all": False, "in_dtype": -1,
                   "out_dtype": -1}, {"x": (FP32, [2, 3])}, shapes={"y": [2]})


# (operator, attribute, framework default, program builder (drop=attribute), opset)
OLDER_PROGRAMS = [
    ("fill_constant", "str_value", "", fill_constant(), 13),
    ("fill_constant_batch_size_like", "str_value", "", fill_constant_batch_size_like(), 13),
    ("arg_max", "flatten", False, arg_max(), 13),
    ("arg_max", "keepdims", False, arg_max(), 13),
    ("arg_max", "dtype", INT64, arg_max(), 13),
    ("argsort", "descending", False, argsort(), 13),
    ("yolo_box", "iou_aware", False, yolo_box(), 11),
    ("yolo_box", "iou_aware_factor", 0.5, yolo_box(), 11),
    ("yolo_box", "clip_bbox", True, yolo_box(), 11),
    ("yolo_box", "scale_x_y", 1.0, yolo_box(), 11),
    ("roi_align", "aligned", False, roi_align(), 16),
    ("leaky_relu", "alpha", 0.02, unary("leaky_relu", {"alpha": 0.02}), 13),
    ("dropout", "dropout_implementation", "downgrade_in_infer",
     unary("dropout", {"dropout_prob": 0.25, "is_test": True,
                       "dropout_implementation": "downgrade_in_infer"}), 13),
    ("scale", "bias_after_scale", True,
     unary("scale", {"scale": 2.0, "bias": 0.5, "bias_after_scale": True}), 13),
    ("softmax_with_cross_entropy", "axis", -1, softmax_with_cross_entropy(), 13),
    ("scatter", "overwrite", True, scatter(), 13),
    ("set_value", "decrease_axes", [], set_value(), 13),
    ("set_value", "none_axes", [], set_value(), 13),
    ("reduce_sum", "in_dtype", -1, reduce_sum(), 13),
    ("reduce_sum", "out_dtype", -1, reduce_sum(), 13),
    ("conv2d", "data_format", "NCHW", conv2d(), 13),
    ("conv3d", "data_format", "NCDHW", conv3d(), 13),
    ("conv3d", "padding_algorithm", "EXPLICIT", conv3d(), 13),
    ("conv2d_transpose", "data_format", "NCHW", conv2d_transpose(), 13),
    ("conv2d_transpose", "padding_algorithm", "EXPLICIT", conv2d_transpose(), 13),
    ("pool2d", "data_format", "NCHW", pool("pool2d", X4, [2, 2]), 13),
    ("pool3d", "data_format", "NCDHW", pool("pool3d", X5, [2, 2, 2]), 13),
    ("pool3d", "padding_algorithm", "EXPLICIT", pool("pool3d", X5, [2, 2, 2]), 13),
    ("pool3d", "adaptive", False, pool("pool3d", X5, [2, 2, 2]), 13),
    ("bilinear_interp_v2", "data_layout", "NCHW", interp(), 13),
    ("bilinear_interp_v2", "align_corners", True, interp(), 13),
    ("bilinear_interp_v2", "align_mode", 1, interp(), 13),
    ("pad3d", "data_format", "NCDHW", pad3d(), 13),
    ("temporal_shift", "data_format", "NCHW", temporal_shift(), 13),
    ("affine_channel", "data_layout", "NCHW", affine_channel(), 13),
]


@pytest.mark.parametrize("op,attribute,default,build,opset", OLDER_PROGRAMS,
                         ids=["%s without %s" % (r[0], r[1]) for r in OLDER_PROGRAMS])
def test_an_absent_attribute_takes_the_framework_default(op, attribute, default, build, opset):
    assert build.attrs[attribute] == default
    with_default = export(build(), opset, experimental=True)
    assert with_default, "the program with %s written does not convert" % attribute
    without = export(build(drop=attribute), opset, experimental=True)
    assert without == with_default
