"""Support scan, custom operators and the deploy backend names."""
import onnx
import pytest

import user_programs as up
from test_control_flow_while import _loop_with

from fixture import (FP32, INT64, Bools, Float64, Float64s, Long, Longs, Program, Scalar, Strings,
                     Var)
from export_helpers import (chain_program, export_capturing, export_program, fatal, load,
                            log_lines)

def unsupported_fatal(listed):
    """The fatal line after the "Oops, ..." line that lists "a,b,": it names a, b in that order."""
    return fatal("Due to the unsupported operators, the conversion is aborted: " +
                 ", ".join(listed.rstrip(",").split(",")))


def _chain(*types):
    return chain_program([2, 3], *types)


@pytest.mark.parametrize("types, custom, listed", [
    (["foo_op", "relu", "bar_op", "Zeta", "foo_op"], {}, "Zeta,bar_op,foo_op,"),
    (["foo_op", "bar_op"], {"bar_op": "Bar"}, "foo_op,"),
    # control flow is not unlocked by listing it as custom
    (["relu", "while"], {"while": "MyLoop"}, "while,"),
])
def test_unsupported_operators_are_listed_and_the_run_aborted(types, custom, listed, tmp_path):
    code, out, err = export_capturing(_chain(*types), tmp_path, custom_ops=custom)
    assert code != 0
    assert out == log_lines("Oops, there are some operators not supported yet, including " + listed)
    assert err == unsupported_fatal(listed)


def test_the_raised_error_names_the_operators_of_a_detector_without_mappers(tmp_path):
    """An SSD detector of an older framework version: two prior_box, a box_coder and a
    multiclass_nms. The error that the caller catches names them; the printed lines stay."""
    code, out, err = export_capturing(up.ssd_tail(), tmp_path)
    assert code == 1
    assert out == log_lines("Oops, there are some operators not supported yet, including "
                            "box_coder,multiclass_nms,prior_box,")
    message = ("Due to the unsupported operators, the conversion is aborted: box_coder, "
               "multiclass_nms, prior_box")
    assert err == fatal(message)
    with pytest.raises(RuntimeError) as raised:
        export_program(up.ssd_tail(), tmp_path)
    assert str(raised.value) == message
    # the names are the whole list: exported as custom operators, the rest converts
    custom = {"box_coder": "BoxCoder", "multiclass_nms": "MultiClassNMS", "prior_box": "PriorBox"}
    model = load(export_program(up.ssd_tail(), tmp_path, custom_ops=custom))
    assert sorted(n.op_type for n in model.graph.node if n.domain == "Tarvel") == [
        "BoxCoder", "MultiClassNMS", "PriorBox", "PriorBox"]


def test_the_raised_error_names_the_operators_that_their_mappers_refuse(tmp_path):
    """The minimum-opset scan's refusals end on the same message, naming the refused types."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("softplus", {"X": ["x"]}, {"Out": ["a"]}, {"beta": 2.0, "threshold": 20.0})
    p.op("mish", {"X": ["a"]}, {"Out": ["b"]}, {"threshold": 10.0})
    p.op("softplus", {"X": ["b"]}, {"Out": ["c"]}, {"beta": 3.0, "threshold": 20.0})
    p.op("relu", {"X": ["c"]}, {"Out": ["y"]})
    p.fetch("y")
    code, out, err = export_capturing(p, tmp_path, opset=13)
    assert code == 1
    assert out.endswith(log_lines("Oops, there are some operators not supported yet, including "
                                  "mish,softplus,")), out
    assert err == fatal("Due to the unsupported operators, the conversion is aborted: mish, "
                        "softplus")


@pytest.mark.parametrize("listed", ["relu", "relu6", "depthwise_conv2d", "softmax"])
def test_a_registered_operator_listed_as_custom_is_named_in_the_refusal(listed, tmp_path):
    """A mapper class may serve several operators (conv2d and depthwise_conv2d share one, relu
    shares its class with the other table-driven activations): the refusal names the framework
    operator that the caller listed."""
    program, _, _ = up.cnn_classifier(2)
    message = "Operator %s doesn't support export as custom operator." % listed
    code, out, err = export_capturing(program, tmp_path, custom_ops={listed: "Mine"})
    assert code == 1 and err == fatal(message)
    with pytest.raises(RuntimeError) as raised:
        export_program(program, tmp_path, custom_ops={listed: "Mine"})
    assert str(raised.value) == message


def _custom_program():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.param("w", [[1.0, 2.0, 3.0]] * 2)
    p.op("my_custom", {"X": ["x"], "Empty": [], "Y": ["x", "w"]}, {"Out": ["c"], "Aux": ["d"]},
         {"i": 3, "l": Long(2 ** 40), "f": 0.5, "b": True, "b2": False, "s": "hello",
          "ints": [1, -2], "longs": Longs([2 ** 40, -1]), "floats": [0.5, 1.5],
          "float64s": Float64s([0.25, 1e-3]), "strings": Strings(["a", "b"]),
          "bools": Bools([True]), "op_callstack": Strings(["trace"]), "var": Var("x"),
          "float64": Float64(1.0), "scalar": Scalar(2)},
         shapes={"c": [2, -1], "d": [5]}, dtypes={"d": INT64})
    p.op("relu", {"X": ["c"]}, {"Out": ["y"]})
    p.fetch("y")
    p.fetch("d")
    return p


def test_custom_operator_becomes_one_node_of_the_tarvel_domain(tmp_path, capfd):
    model = load(export_program(_custom_program(), tmp_path, custom_ops={"my_custom": "MyCustom"}))
    assert [(i.domain, i.version) for i in model.opset_import] == [("", 11), ("Tarvel", 1)]
    custom = [n for n in model.graph.node if n.domain == "Tarvel"]
    assert len(custom) == 1
    node = custom[0]
    assert (node.op_type, node.name) == ("MyCustom", "MyCustom.0")
    assert list(node.input) == ["x", "x", "w"]
    assert list(node.output) == ["c", "d"]
    A = onnx.AttributeProto
    got = [(a.name, a.type, onnx.helper.get_attribute_value(a)) for a in node.attribute]
    assert got == [
        ("i", A.INT, 3), ("l", A.INT, 2 ** 40), ("f", A.FLOAT, 0.5), ("b", A.INT, 1),
        ("b2", A.INT, 0), ("s", A.STRING, b"hello"), ("ints", A.INTS, [1, -2]),
        ("longs", A.INTS, [2 ** 40, -1]), ("floats", A.FLOATS, [0.5, 1.5]),
        ("float64s", A.FLOATS, [0.25, pytest.approx(1e-3)]),
    ]
    # value infos of every input and output, in the node's order
    infos = [(v.name, v.type.tensor_type.elem_type,
              [d.dim_value if d.HasField("dim_value") else d.dim_param
               for d in v.type.tensor_type.shape.dim]) for v in model.graph.value_info]
    assert [i[0] for i in infos] == ["x", "x", "w", "c", "d"]
    assert infos[3][1] == 1 and infos[3][2][0] == 2
    assert infos[3][2][1].startswith("DynamicDimension.")
    assert infos[4][1:] == (7, [5])
    # the ordinary operator after it reads the custom output
    assert [n.op_type for n in model.graph.node] == ["Constant", "MyCustom", "Relu"]
    assert capfd.readouterr().out == log_lines("my_custom is exported as custom operator: MyCustom")


def test_custom_target_tarvel2onnx_null_keeps_the_operator_name(tmp_path):
    model = load(export_program(_custom_program(), tmp_path,
                                custom_ops={"my_custom": "tarvel2onnx_null"}))
    assert [n.op_type for n in model.graph.node if n.domain == "Tarvel"] == ["my_custom"]
    # any other text, even one differing only in case, is the type itself
    model = load(export_program(_custom_program(), tmp_path,
                                custom_ops={"my_custom": "Tarvel2onnx_null"}))
    assert [n.op_type for n in model.graph.node if n.domain == "Tarvel"] == ["Tarvel2onnx_null"]


def test_listed_custom_types_import_the_domain_even_when_unused(ort, tmp_path):
    import numpy as np
    model_bytes = export_program(_chain("relu"), tmp_path, custom_ops={"b_op": "B", "a_op": "A"})
    model = load(model_bytes)
    assert [(i.domain, i.version) for i in model.opset_import] == [("", 11), ("Tarvel", 1)]
    x = np.array([[-1, 2, -3], [4, -5, 6]], np.float32)
    np.testing.assert_array_equal(ort.run(model_bytes, {"x": x})["v0"], np.maximum(x, 0))


def test_conditional_block_alone_produces_no_node(ort, tmp_path):
    import numpy as np
    p = Program()
    p.feed("x", FP32, [3])
    branch = p.block()
    branch.op("relu", {"X": ["x"]}, {"Out": ["unused"]})
    p.op("conditional_block", {"Cond": ["x"], "Input": ["x"]}, {"Out": ["unused"], "Scope": []},
         {"sub_block": branch, "is_scalar_condition": True})
    p.op("abs", {"X": ["x"]}, {"Out": ["y"]})
    p.fetch("y")
    model_bytes = export_program(p, tmp_path)
    assert [n.op_type for n in load(model_bytes).graph.node] == ["Abs"]
    x = np.array([-1.0, 0.5, -2.0], np.float32)
    np.testing.assert_array_equal(ort.run(model_bytes, {"x": x})["y"], np.abs(x))


def _switch_line(names):
    return log_lines("These operators convert with the experimental switch: %s. Set "
                     "allow_experimental_ops (the 7th argument of export) to True." % names)


def _yolo(extra_op=None):
    program, _, _ = up.detection_tail(1)
    if extra_op:
        program.op(extra_op, {"X": ["det"]}, {"Out": ["extra"]})
    return program


@pytest.mark.parametrize("program, listed, switchable", [
    # a YOLO detector: both operators convert with the switch
    (_yolo(), "multiclass_nms3,yolo_box,", "multiclass_nms3, yolo_box"),
    # the line names only those the switch lets convert
    (_yolo("no_such_op"), "multiclass_nms3,no_such_op,yolo_box,", "multiclass_nms3, yolo_box"),
    (_loop_with(), "while,", "while"),
    # a "while" that the switch would not let convert (an output it does not carry)
    (_loop_with(out_vars=("i", "cond", "k")), "while,", None),
], ids=["yolo", "yolo-and-unsupported", "while", "while-not-convertible"])
def test_refusal_without_the_switch_names_it_when_it_would_help(program, listed, switchable,
                                                                tmp_path):
    code, out, err = export_capturing(program, tmp_path, opset=13)
    assert code != 0
    assert out == (log_lines("Oops, there are some operators not supported yet, including " +
                             listed) + (_switch_line(switchable) if switchable else ""))
    assert err == unsupported_fatal(listed)



def _set_value_on_two_axes():
    # set_value refuses more than one axis, with the switch or without it
    import numpy as np
    from test_mappers_tensor_set_value import set_value_program
    return set_value_program([4, 3], FP32, [0, 1], [0, 0], [1, 1], [1, 1],
                             value=np.array([1.0], np.float32))


@pytest.mark.parametrize("program, backend, refused", [
    (_set_value_on_two_axes(), "onnxruntime", "set_value"),
    # the tensorrt form of multiclass_nms3 gives no Index, and this program reads it
    (up.detection_tail(1)[0], "tensorrt", "multiclass_nms3"),
], ids=["set_value-two-axes", "nms-index-for-tensorrt"])
def test_switch_line_leaves_out_operators_the_switch_would_not_convert(program, backend, refused,
                                                                      tmp_path):
    code, out, _ = export_capturing(program, tmp_path, opset=13, backend=backend,
                                    experimental=True)
    assert code != 0 and refused in out  # refused with the switch as well
    code, out, _ = export_capturing(program, tmp_path, opset=13, backend=backend)
    assert code != 0
    switch = [l for l in out.splitlines() if "convert with the experimental switch" in l]
    assert not any(refused in l for l in switch), switch


BACKEND_WARNING = ('[WARNING] The deploy backend "%s" is unknown, the accepted names are '
                   '"onnxruntime", "tensorrt", "rknn" and "other"; the model is converted as for '
                   '"onnxruntime".')


@pytest.mark.parametrize("backend, warned", [
    ("onnxrt", True), ("TensorRT", True), ("onnxruntime ", True),
    ("onnxruntime", False), ("tensorrt", False), ("rknn", False), ("other", False),
    ("", False),
])
def test_an_unknown_backend_for_a_float_program_is_warned_of(backend, warned, ort, tmp_path):
    import numpy as np
    code, out, err = export_capturing(_chain("relu"), tmp_path, backend=backend)
    assert code == 0 and err == ""
    assert out.startswith(log_lines(BACKEND_WARNING % backend)) == warned
    assert ("[WARNING]" in out) == warned
    # converted as for onnxruntime
    model_bytes = export_program(_chain("relu"), tmp_path, backend=backend)
    x = np.array([[-1, 2, -3], [4, -5, 6]], np.float32)
    np.testing.assert_array_equal(ort.run(model_bytes, {"x": x})["v0"], np.maximum(x, 0))
