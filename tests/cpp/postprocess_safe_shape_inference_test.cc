// Malformed models handed to the float16 converter are refused before the ONNX library's shape
// inference reads them (which would read or write out of bounds), and well-formed ones pass.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "api/fp16_entry.h"
#include "fp16_test_models.h"
#include "postprocess/float16/converter.h"
#include "postprocess/safe_shape_inference.h"

using namespace fp16test;
using onnx::TensorProto;

namespace {

// x[1,2,5,5] -> Conv(W) -> Resize(scales) -> y, with an If whose branch holds a Constant.
onnx::ModelProto WellFormed(int opset = 13) {
  // The cases below reach into this model by position: nodes 0, 1 and 2 are Conv, Resize and If,
  // initializers 0 and 1 are W and scales. Reordering the calls here would make them damage
  // something else. The shapes agree: a 3x3 kernel on 5x5 data leaves 3x3, and the scales of 2
  // make it 6x6.
  onnx::ModelProto m = NewModel(opset);
  auto* g = m.mutable_graph();
  AddInput(g, "x", {1, 2, 5, 5});
  AddInput(g, "cond", {}, TensorProto::BOOL);
  AddOutput(g, "y", {1, 3, 6, 6});
  AddOutput(g, "b", {2});
  // 3 * 2 * 3 * 3 gives the 54 values, or 216 bytes of floats, the number one refusal text below
  // expects.
  AddInitializer(g, FloatTensor("W", {3, 2, 3, 3}, std::vector<float>(54, 0.5f)));
  AddInitializer(g, FloatTensor("scales", {4}, {1, 1, 2, 2}));
  AddNode(g, "Conv", {"x", "W"}, {"c"}, "conv");
  // The empty name leaves out the optional second input, which keeps scales in third place where
  // Resize expects it.
  AddNode(g, "Resize", {"c", "", "scales"}, {"y"}, "resize");
  onnx::GraphProto branch;
  branch.set_name("branch");
  AddConstant(&branch, FloatTensor("k", {2}, {1.5f, -2.0f}), "k");
  AddOutput(&branch, "k", {2});
  onnx::NodeProto* iff = AddNode(g, "If", {"cond"}, {"b"}, "if");
  SetGraph(iff, "then_branch", branch);
  branch.set_name("other");
  SetGraph(iff, "else_branch", branch);
  return m;
}

// Walks from the If (node 2) through its first attribute, then_branch, to the Constant in that
// graph and its tensor. The result points into the model, so it is valid only while the model
// lives and those nodes stay in place.
onnx::TensorProto* BranchConstant(onnx::ModelProto* m) {
  return m->mutable_graph()
      ->mutable_node(2)
      ->mutable_attribute(0)
      ->mutable_g()
      ->mutable_node(0)
      ->mutable_attribute(0)
      ->mutable_t();
}

// One way to damage the well-formed model. The message is searched for as a substring, so it can
// stop before details that are not under test.
struct Fault {
  const char* name;
  std::function<void(onnx::ModelProto*)> apply;
  const char* message;  // part of the refusal text
};

// Every fault is applied to a model that would otherwise convert, so a refusal can be traced to
// that one change. Going through Convert rather than the check alone also shows that the converter
// runs the check itself.
TEST(Fp16ModelCheck, RefusesWhatShapeInferenceCannotRead) {
  const std::vector<Fault> faults = {
      {"Conv without its weights",
       [](onnx::ModelProto* m) {
         // Conv needs data and weight; dropping the last input leaves x alone.
         m->mutable_graph()->mutable_node(0)->mutable_input()->RemoveLast();
       },
       "the node 'conv' (Conv) does not fit its operator"},
      {"Resize with an unknown attribute type",
       [](onnx::ModelProto* m) {
         // The operator declares mode as a string, so an integer under that name has the wrong
         // type although the attribute itself is known.
         auto* a = m->mutable_graph()->mutable_node(1)->add_attribute();
         a->set_name("mode");
         a->set_type(onnx::AttributeProto::INT);
         a->set_i(1);
       },
       "the node 'resize' (Resize) does not fit its operator"},
      {"raw data not a whole number of elements",
       [](onnx::ModelProto* m) {
         auto* raw = m->mutable_graph()->mutable_initializer(1)->mutable_raw_data();
         // Four floats take 16 bytes; 14 bytes would be three and a half elements.
         raw->resize(raw->size() - 2);
       },
       "the raw data of the tensor 'scales' of graph 'main' holds 14 bytes"},
      {"raw data longer than the dims say",
       [](onnx::ModelProto* m) {
         // The dims become [2, 2, 3, 3], which is 36 elements or 144 bytes, while the data still
         // holds 216.
         m->mutable_graph()->mutable_initializer(0)->mutable_dims()->Set(0, 2);
       },
       "the raw data of the tensor 'W' of graph 'main' holds 216 bytes"},
      {"negative dim",
       [](onnx::ModelProto* m) { m->mutable_graph()->mutable_initializer(1)->set_dims(0, -4); },
       "the tensor 'scales' of graph 'main' has a negative dim"},
      {"overflowing dims",
       [](onnx::ModelProto* m) {
         auto* t = m->mutable_graph()->mutable_initializer(1);
         // The product of the two dims is 2^80. Kept in 64 bits it would wrap to 0, so the size
         // comparison has to notice the overflow instead of relying on the wrapped count.
         t->set_dims(0, int64_t{1} << 40);
         t->add_dims(int64_t{1} << 40);
       },
       "the raw data of the tensor 'scales' of graph 'main' holds 16 bytes"},
      {"truncated Constant inside an If branch",
       [](onnx::ModelProto* m) { BranchConstant(m)->mutable_raw_data()->resize(3); },
       "the raw data of the tensor 'k' of node 'k' (Constant) holds 3 bytes"},
      {"raw data of strings",
       [](onnx::ModelProto* m) { BranchConstant(m)->set_data_type(TensorProto::STRING); },
       "holds raw data of an element type without a fixed width"},
      // Inference runs the library's newest Scan on a newer opset and reads the body on trust.
      {"Scan of a newer opset without its body",
       [](onnx::ModelProto* m) {
         m->mutable_opset_import(0)->set_version(18);
         AddNode(m->mutable_graph(), "Scan", {"x"}, {"s"}, "scan");
       },
       "the node 'scan' (Scan) does not fit its operator: it lacks the required attribute 'body'"},
      {"Conv of a newer opset without its weights",
       [](onnx::ModelProto* m) {
         m->mutable_opset_import(0)->set_version(19);
         m->mutable_graph()->mutable_node(0)->mutable_input()->RemoveLast();
       },
       "the node 'conv' (Conv) does not fit its operator: it has 1 inputs and 1 outputs, fewer than the 2"},
      {"Resize of a newer opset with an attribute of another type",
       [](onnx::ModelProto* m) {
         m->mutable_opset_import(0)->set_version(18);
         SetInt(m->mutable_graph()->mutable_node(1), "mode", 1);
       },
       "its attribute 'mode' is not of the declared type"},
      // Inference runs the bodies of the model's functions where nodes call them.
      {"Scan without its body in a function of the model",
       [](onnx::ModelProto* m) {
         // The faulty Scan sits in the function body, not in the main graph, so the check has to
         // look through the functions as well. The function carries its own opset import, which
         // gives the version for the nodes inside it.
         onnx::FunctionProto* f = m->add_functions();
         f->set_name("F");
         f->set_domain("local");
         f->add_input("a");
         f->add_output("b");
         f->add_opset_import()->set_version(13);
         onnx::NodeProto* scan = f->add_node();
         scan->set_op_type("Scan");
         scan->set_name("fscan");
         scan->add_input("a");
         scan->add_output("b");
         // The model must import the function's domain too, or the call added below would use a
         // domain without a version.
         auto* local = m->add_opset_import();
         local->set_domain("local");
         local->set_version(1);
         AddNode(m->mutable_graph(), "F", {"x"}, {"f"}, "call")->set_domain("local");
       },
       "the node 'fscan' (Scan) does not fit its operator"},
      {"one domain in two versions",
       [](onnx::ModelProto* m) { m->add_opset_import()->set_version(77); },
       "the model imports the domain '' in two versions, 13 and 77"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // A fresh model for each fault keeps the damage from adding up.
    onnx::ModelProto m = WellFormed();
    f.apply(&m);
    tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
    try {
      converter.Convert(&m);
      // Reached when Convert returns normally. The failure is recorded without leaving the loop,
      // so the remaining faults still run.
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << e.what();
    }
  }
}

TEST(Fp16ModelCheck, PassesWellFormedModelsAndWhatTheLibraryDoesNotKnow) {
  onnx::ModelProto m = WellFormed();
  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
  // Standard output is captured to keep the converter's printing out of the test log; the text is
  // dropped.
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(converter.Convert(&m));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ElemType(m.graph(), "y"), TensorProto::FLOAT);  // behind its output Cast
  // Opsets beyond the library's registry, and other domains, are not held to its schemas.
  onnx::ModelProto newer = WellFormed(19);
  // Since opset 18 ReduceMean takes its axes as a second input, while the older schema allows one
  // input. Holding this node to the older schema would refuse a valid form. Nothing in the model
  // defines the name axes, and the check is expected to accept that as well.
  auto* reduce = AddNode(newer.mutable_graph(), "ReduceMean", {"x", "axes"}, {"m"}, "reduce");
  reduce->set_domain("");
  EXPECT_NO_THROW(tarvel2onnx::CheckModelForShapeInference(newer));
  onnx::ModelProto custom = WellFormed();
  auto* op = AddNode(custom.mutable_graph(), "Conv", {"x"}, {"z"}, "custom");
  // With one input this Conv would be refused in the default domain, as the first fault above
  // shows. The other domain makes it a different operator that merely shares the name.
  op->set_domain("Tarvel");
  EXPECT_NO_THROW(tarvel2onnx::CheckModelForShapeInference(custom));
  // External data is not held in raw_data.
  onnx::ModelProto external = WellFormed();
  auto* w = external.mutable_graph()->mutable_initializer(0);
  // The dims still promise 54 elements, so without the external location the missing bytes would
  // look like a size mismatch.
  w->clear_raw_data();
  w->set_data_location(TensorProto::EXTERNAL);
  EXPECT_NO_THROW(tarvel2onnx::CheckModelForShapeInference(external));
}

TEST(Fp16ModelCheck, EntryPointReportsTheRefusalAsAFailure) {
  onnx::ModelProto m = WellFormed();
  m.mutable_graph()->mutable_node(0)->mutable_input()->RemoveLast();
  const std::string bytes = m.SerializeAsString();
  // Both outputs start with marker values that a successful call would replace. Finding them
  // unchanged afterwards shows that a failed call writes neither the pointer nor the size. The
  // pointer is compared, never dereferenced.
  char* out = reinterpret_cast<char*>(0x1);
  int32_t size = -7;
  testing::internal::CaptureStdout();
  const bool ok =
      tarvel2onnx::ConvertFP32ToFP16(bytes.data(), static_cast<int32_t>(bytes.size()), &out, &size);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(size, -7);
  EXPECT_NE(
      log.find("Failed to convert the ONNX model to FP16: The ONNX model cannot be converted: "
               "the node 'conv' (Conv) does not fit its operator"),
      std::string::npos)
      << log;
}

// The library's inference of these operators takes the kernel rank from the weight and indexes the
// data's dims with it: a weight of another rank than the data read past the shape's end. Behind the
// guard such a node is left uninferred (and the rest of the model is inferred); a matching rank is
// inferred as before.
TEST(Fp16ModelCheck, ConvolutionsWithAWeightOfAnotherRankAreLeftUninferred) {
  // The weight's shape and the inputs around it vary by operator. QLinearConv has the weight as
  // its fourth input, behind the scale and zero point of the data, so a guard that looked for it
  // at a fixed second place would read a scalar instead.
  struct Op {
    const char* type;
    int elem;
    std::vector<int64_t> weight;
    std::vector<std::string> extra_before_weight, extra_after_weight;
  };
  const Op ops[] = {
      {"Conv", TensorProto::FLOAT, {4, 2, 3, 3}, {}, {}},
      {"ConvInteger", TensorProto::UINT8, {4, 2, 3, 3}, {}, {}},
      {"ConvTranspose", TensorProto::FLOAT, {2, 4, 3, 3}, {}, {}},
      {"QLinearConv",
       TensorProto::UINT8,
       {4, 2, 3, 3},
       {"x_scale", "x_zero"},
       {"w_scale", "w_zero", "y_scale", "y_zero"}},
  };
  for (const Op& op : ops) {
    // The weights all have rank 4, so data of rank 3 is the mismatch and data of rank 4 the
    // matching control.
    for (const std::vector<int64_t>& data :
         {std::vector<int64_t>{1, 2, 5}, std::vector<int64_t>{1, 2, 5, 5}}) {
      SCOPED_TRACE(std::string(op.type) + " on data of rank " + std::to_string(data.size()));
      onnx::ModelProto m = NewModel(13);
      auto* g = m.mutable_graph();
      AddInput(g, "x", data, op.elem);
      // These scalars are declared for every operator to keep the loop uniform; for the ones
      // without extra inputs they stay unused graph inputs.
      for (const char* scale : {"x_scale", "w_scale", "y_scale"}) AddInput(g, scale, {});
      for (const char* zero : {"x_zero", "w_zero", "y_zero"})
        AddInput(g, zero, {}, TensorProto::UINT8);
      AddInput(g, "w", op.weight, op.elem);
      std::vector<std::string> inputs = {"x"};
      inputs.insert(inputs.end(), op.extra_before_weight.begin(), op.extra_before_weight.end());
      inputs.push_back("w");
      inputs.insert(inputs.end(), op.extra_after_weight.begin(), op.extra_after_weight.end());
      AddNode(g, op.type, inputs, {"c"}, "conv");
      // Independent of the convolution, this node shows whether inference went on with the rest of
      // the graph after leaving the convolution alone.
      AddNode(g, "Identity", {"x"}, {"i"}, "identity");
      // The outputs get names but no types, so a shape found on them later can only come from the
      // inference.
      onnx::ValueInfoProto* out = g->add_output();
      out->set_name("c");
      out = g->add_output();
      out->set_name("i");
      ASSERT_NO_THROW(tarvel2onnx::InferShapesSafely(&m));
      EXPECT_EQ(g->output(1).type().tensor_type().shape().dim_size(),
                static_cast<int>(data.size()));
      // An absent shape reads as the empty default message in protobuf, so 0 dims stands for "not
      // inferred" here. An inferred convolution of 4-dim data has 4.
      EXPECT_EQ(g->output(0).type().tensor_type().shape().dim_size(), data.size() == 4 ? 4 : 0);
    }
  }
}

// MaxUnpool reads its indices as if shaped like the data, STFT reads three signal dims, the
// convolutions and poolings divide by their strides, DepthToSpace by its block size squared.
TEST(Fp16ModelCheck, GuardedInferenceLeavesUnsafeNodesUninferred) {
  // The builder must write y but not declare it as an output, because the loop below adds that
  // output without a type. The inferred flag then tells whether y is expected to gain a shape.
  struct Case {
    const char* what;
    std::function<void(onnx::GraphProto*)> build;  // writes "y"
    bool inferred;
  };
  auto unpool = [](std::vector<int64_t> indices) {
    // The shape is captured by value since the returned builder runs later, when the parameter no
    // longer exists. The same holds for the other factories below.
    return [indices](onnx::GraphProto* g) {
      AddInput(g, "x", {1, 2, 3, 3});
      AddInput(g, "i", indices, TensorProto::INT64);
      SetInts(AddNode(g, "MaxUnpool", {"x", "i"}, {"y"}, "unpool"), "kernel_shape", {2, 2});
    };
  };
  auto stft = [](std::vector<int64_t> signal) {
    return [signal](onnx::GraphProto* g) {
      AddInput(g, "s", signal);
      // Step and length are constants so that their values are known to the inference; with a
      // signal of 16 samples they give (16 - 4) / 2 + 1 = 7 frames. The empty third input leaves
      // out the window.
      AddInitializer(g, Int64Tensor("step", {}, {2}));
      AddInitializer(g, Int64Tensor("length", {}, {4}));
      AddNode(g, "STFT", {"s", "step", "", "length"}, {"y"}, "stft");
    };
  };
  auto strided = [](const char* op, std::vector<int64_t> strides) {
    return [op, strides](onnx::GraphProto* g) {
      AddInput(g, "x", {1, 2, 5, 5});
      AddInput(g, "w", {4, 2, 3, 3});
      onnx::NodeProto* n = AddNode(g, op,
                                   std::string(op) == "Conv" ? std::vector<std::string>{"x", "w"}
                                                             : std::vector<std::string>{"x"},
                                   {"y"}, "strided");
      // Conv can take its kernel size from the weight, but the poolings have no weight and require
      // the attribute. For them w remains an unused graph input.
      if (std::string(op) != "Conv") SetInts(n, "kernel_shape", {3, 3});
      SetInts(n, "strides", strides);
    };
  };
  auto depth_to_space = [](int64_t blocksize) {
    return [blocksize](onnx::GraphProto* g) {
      // With block size 2 the 16 channels divide by 4 into 4. With 2^62 the square is 2^124, whose
      // low 64 bits are all zero, so a wrapped product would make the divisor 0.
      AddInput(g, "x", {1, 16, 2, 2});
      SetInt(AddNode(g, "DepthToSpace", {"x"}, {"y"}, "d2s"), "blocksize", blocksize);
    };
  };
  const Case cases[] = {
      {"Conv, strides 2", strided("Conv", {2, 2}), true},
      {"Conv, strides 0", strided("Conv", {0, 0}), false},
      {"MaxPool, strides 0", strided("MaxPool", {1, 0}), false},
      {"AveragePool, strides -1", strided("AveragePool", {-1, 1}), false},
      {"DepthToSpace, block size 2", depth_to_space(2), true},
      {"DepthToSpace, block size 2^62", depth_to_space(int64_t{1} << 62), false},
      {"MaxUnpool, indices like the data", unpool({1, 2, 3, 3}), true},
      {"MaxUnpool, indices of rank 1", unpool({18}), false},
      {"MaxUnpool, indices of rank 0", unpool({}), false},
      {"MaxUnpool, indices of no known type",
       [](onnx::GraphProto* g) {
         // No node, input or initializer defines the name nowhere, so there is no type to look up
         // for the indices. The two cases after this one get one step further each: an input
         // without a type, then a type without a shape.
         AddInput(g, "x", {1, 2, 3, 3});
         SetInts(AddNode(g, "MaxUnpool", {"x", "nowhere"}, {"y"}, "unpool"), "kernel_shape",
                 {2, 2});
       },
       false},
      {"MaxUnpool, indices of an empty type",
       [](onnx::GraphProto* g) {
         AddInput(g, "x", {1, 2, 3, 3});
         g->add_input()->set_name("i");
         SetInts(AddNode(g, "MaxUnpool", {"x", "i"}, {"y"}, "unpool"), "kernel_shape", {2, 2});
       },
       false},
      {"MaxUnpool, indices without a shape",
       [](onnx::GraphProto* g) {
         AddInput(g, "x", {1, 2, 3, 3});
         onnx::ValueInfoProto* i = g->add_input();
         i->set_name("i");
         i->mutable_type()->mutable_tensor_type()->set_elem_type(TensorProto::INT64);
         SetInts(AddNode(g, "MaxUnpool", {"x", "i"}, {"y"}, "unpool"), "kernel_shape", {2, 2});
       },
       false},
      {"STFT, signal of rank 3", stft({1, 16, 1}), true},
      {"STFT, signal of rank 1", stft({16}), false},
      {"STFT, signal of rank 0", stft({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // STFT first appears in opset 17, so an older version would leave its cases without a schema.
    onnx::ModelProto m = NewModel(17);
    c.build(m.mutable_graph());
    m.mutable_graph()->add_output()->set_name("y");
    ASSERT_NO_THROW(tarvel2onnx::InferShapesSafely(&m));
    // Presence is tested rather than the number of dims, because a shape with no dims is a valid
    // scalar and would look the same as a missing one.
    EXPECT_EQ(m.graph().output(0).type().tensor_type().has_shape(), c.inferred);
  }
}

}  // namespace
