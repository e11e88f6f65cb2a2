// "deformable_conv" converts only at opset 19, above what a whole conversion exports, so its body
// is checked here: the mapper is instantiated over an in-memory program, converted at opset 19,
// and the nodes are run in onnxruntime against a direct deformable-convolution reference.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/mapper.h"
#include "core_test_util.h"
#include "helper_model.h"
#include "mappers_nn_test_util.h"
#include "ort_run.h"

namespace {

using tarvel2onnx::Mapper;
using tarvel2onnx::MapperRegistry;
using tarvel2onnx::OnnxHelper;

// The cases fill this struct by position, so the order of the fields matters. Two paddings mean
// height and width, each used on both sides; four mean top, bottom, left, right. c and m must be
// divisible by groups, and c also by deformable_groups, or the index arithmetic in DeformRef
// breaks down.
struct DeformCase {
  int64_t n, c, h, w;  // input
  int64_t m, kh, kw;   // filter [m, c / groups, kh, kw]
  int64_t groups, deformable_groups;
  std::vector<int32_t> strides, paddings, dilations;
};

// Bilinear sample of plane (h x w) at (y, x); corners outside the plane count as 0.
double Sample(const std::vector<double>& x, size_t base, int64_t h, int64_t w, double y,
              double xx) {
  // The floor matters for negative positions: y = -0.25 gives row -1 and a fraction of 0.75, so
  // row 0 gets weight 0.75. A plain cast would round toward zero and pick row 0 with a negative
  // fraction.
  const int64_t y0 = static_cast<int64_t>(std::floor(y));
  const int64_t x0 = static_cast<int64_t>(std::floor(xx));
  const double ly = y - y0, lx = xx - x0;
  double v = 0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const int64_t yy = y0 + dy, xc = x0 + dx;
      // A corner outside the plane is skipped and the remaining weights are not rescaled, so a
      // sample fades to 0 as it leaves the plane.
      if (yy < 0 || yy >= h || xc < 0 || xc >= w) continue;
      const double wy = dy ? ly : 1 - ly, wx = dx ? lx : 1 - lx;
      v += wy * wx * x[base + yy * w + xc];
    }
  }
  return v;
}

// Modulated deformable convolution: every kernel tap samples the input at its regular position
// plus the offset of its deformable group, and the sample is scaled by the mask.
std::vector<double> DeformRef(const DeformCase& p, const std::vector<double>& x,
                              const std::vector<double>& wt, const std::vector<double>& off,
                              const std::vector<double>& mask, int64_t oh, int64_t ow) {
  std::vector<double> out(p.n * p.m * oh * ow, 0.0);
  // Only the top and left paddings shift the sampling positions. The bottom and right ones affect
  // just the output size, which the caller has already worked into oh and ow.
  const int64_t pt = p.paddings[0];
  const int64_t pl = p.paddings.size() == 4 ? p.paddings[2] : p.paddings[1];
  // These are input channels per group, output channels per group and input channels per
  // deformable group. The second case, with 4 channels in and out and 2 groups of both kinds,
  // gives 2 for each.
  const int64_t cg = p.c / p.groups, mg = p.m / p.groups, cdg = p.c / p.deformable_groups;
  const int64_t taps = p.kh * p.kw;
  for (int64_t n = 0; n < p.n; ++n)
    for (int64_t m = 0; m < p.m; ++m)
      for (int64_t i = 0; i < oh; ++i)
        for (int64_t j = 0; j < ow; ++j) {
          double acc = 0;
          // The output channel decides the group, and the group decides which input channels are
          // read: with cg and mg both 2, output channel 3 is in group 1 and reads input channels 2
          // and 3.
          const int64_t g = m / mg;
          for (int64_t ci = 0; ci < cg; ++ci) {
            const int64_t c = g * cg + ci;
            // The deformable group follows from the input channel, not from the output channel. In
            // the third case cdg is 1, so each of the 4 input channels has offsets and a mask of
            // its own although groups is 1.
            const int64_t dg = c / cdg;
            for (int64_t a = 0; a < p.kh; ++a)
              for (int64_t b = 0; b < p.kw; ++b) {
                const int64_t tap = a * p.kw + b;
                // Flat index into the offsets at batch n, channel ch and output position (i, j).
                // There are two channels per tap in each deformable group.
                const auto at = [&](int64_t ch) {
                  return ((n * (p.deformable_groups * 2 * taps) + ch) * oh + i) * ow + j;
                };
                // The two offsets of a tap sit next to each other, vertical first. With 6 taps,
                // tap 2 of deformable group 1 reads channel 12 + 4 = 16 for dy and channel 17 for
                // dx.
                const double dy = off[at(dg * 2 * taps + 2 * tap)];
                const double dx = off[at(dg * 2 * taps + 2 * tap + 1)];
                const double mk =
                    mask[((n * (p.deformable_groups * taps) + dg * taps + tap) * oh + i) * ow + j];
                // Without the offset this is the ordinary convolution grid: at output row 0 with a
                // top padding of 1, kernel row 0 samples input row -1. Positions outside the input
                // are left to Sample, which counts them as 0.
                const double y = i * p.strides[0] - pt + a * p.dilations[0] + dy;
                const double xx = j * p.strides[1] - pl + b * p.dilations[1] + dx;
                const double v = Sample(x, (n * p.c + c) * p.h * p.w, p.h, p.w, y, xx);
                // The filter is indexed by ci, the channel within the group, because its second
                // dim is c / groups; the input above is indexed by the full channel c.
                acc += wt[((m * cg + ci) * p.kh + a) * p.kw + b] * v * mk;
              }
          }
          out[((n * p.m + m) * oh + i) * ow + j] = acc;
        }
  return out;
}

// Declares the operator with known shapes for its variables. Offset and Mask have the spatial size
// of the output, not of the input, as each output position has its own set of taps. The group
// counts are narrowed to int32_t to fit the integer attributes.
nntest::OneOpProgram DeformProgram(const DeformCase& p, int64_t oh, int64_t ow) {
  nntest::OneOpProgram prog("deformable_conv");
  prog.Var("x", {p.n, p.c, p.h, p.w})
      .Var("w", {p.m, p.c / p.groups, p.kh, p.kw})
      .Var("off", {p.n, p.deformable_groups * 2 * p.kh * p.kw, oh, ow})
      .Var("mask", {p.n, p.deformable_groups * p.kh * p.kw, oh, ow})
      .Var("y", {p.n, p.m, oh, ow})
      .Input("Input", "x")
      .Input("Filter", "w")
      .Input("Offset", "off")
      .Input("Mask", "mask")
      .Output("Output", "y")
      .Int("deformable_groups", static_cast<int32_t>(p.deformable_groups))
      .Ints("strides", p.strides)
      .Ints("paddings", p.paddings)
      .Ints("dilations", p.dilations)
      .Int("groups", static_cast<int32_t>(p.groups))
      .Int("im2col_step", 1);
  return prog;
}

TEST(DeformConvMapper, MatchesReferenceAtOpset19) {
  // The first case is the plain one. The second adds a batch of 2, groups, a 3 x 2 kernel and four
  // unequal paddings. The third has stride 2, a dilation on the height alone and one deformable
  // group per input channel.
  const std::vector<DeformCase> cases = {
      {1, 2, 5, 5, 3, 3, 3, 1, 1, {1, 1}, {1, 1}, {1, 1}},
      {2, 4, 6, 5, 4, 3, 2, 2, 2, {1, 1}, {1, 0, 0, 1}, {1, 1}},
      {1, 4, 7, 7, 2, 3, 3, 1, 4, {2, 2}, {2, 2}, {2, 1}},
  };
  for (const DeformCase& p : cases) {
    coretest::ExportOpset opset(19);
    const int64_t pt = p.paddings[0], pb = p.paddings.size() == 4 ? p.paddings[1] : p.paddings[0];
    const int64_t pl = p.paddings.size() == 4 ? p.paddings[2] : p.paddings[1];
    const int64_t pr = p.paddings.size() == 4 ? p.paddings[3] : p.paddings[1];
    // The usual convolution size formula with integer division. The third case gives (7 + 2 + 2 -
    // 4 - 1) / 2 + 1 = 4 rows and (7 + 2 + 2 - 2 - 1) / 2 + 1 = 5 columns. Offset, mask and output
    // are all sized from these two numbers.
    const int64_t oh = (p.h + pt + pb - p.dilations[0] * (p.kh - 1) - 1) / p.strides[0] + 1;
    const int64_t ow = (p.w + pl + pr - p.dilations[1] * (p.kw - 1) - 1) / p.strides[1] + 1;
    auto parser = DeformProgram(p, oh, ow).Parser();
    OnnxHelper helper;
    std::unique_ptr<Mapper> mapper(
        MapperRegistry::Instance()->NewMapper("deformable_conv", parser.get(), &helper, 0, 0));
    EXPECT_EQ(mapper->_class_name, "DeformConv2dMapper");
    // The needed opset equals the export opset set at the top of the loop, so ConvertByOpset can
    // go ahead.
    ASSERT_EQ(mapper->MinimumOpset(false), 19);
    mapper->ConvertByOpset();

    // The zero bias constant, then the node with the bias fourth and the mask fifth.
    ASSERT_EQ(helper._node_list.size(), 2u);
    const auto& node = *helper._node_list[1];
    EXPECT_EQ(node.op_type(), "DeformConv");
    ASSERT_EQ(node.input_size(), 5);
    EXPECT_EQ(node.input(3), helper._node_list[0]->output(0));
    EXPECT_EQ(node.input(4), "mask");
    // The flag is needed because the loop by itself would pass when the attribute is missing
    // altogether.
    bool has_offset_group = false;
    for (const auto& attr : node.attribute()) {
      if (attr.name() == "offset_group") {
        has_offset_group = true;
        EXPECT_EQ(attr.i(), p.deformable_groups);
      }
    }
    EXPECT_TRUE(has_offset_group);

    const int64_t taps = p.kh * p.kw;
    // Each tensor gets its own seed, so that swapped inputs cannot go unnoticed. Offsets of up to
    // 1.5 either way move samples between pixels and, at the borders, out of the plane, which
    // exercises the interpolation and the zero corners.
    std::vector<double> x = testutil::RandomValues(p.n * p.c * p.h * p.w, -1, 1, 3);
    std::vector<double> wt = testutil::RandomValues(p.m * (p.c / p.groups) * taps, -1, 1, 4);
    std::vector<double> off =
        testutil::RandomValues(p.n * p.deformable_groups * 2 * taps * oh * ow, -1.5, 1.5, 5);
    std::vector<double> mask =
        testutil::RandomValues(p.n * p.deformable_groups * taps * oh * ow, 0, 1, 6);
    // The runner feeds float32: round the inputs first so that both sides see the same values.
    for (auto* v : {&x, &wt, &off, &mask})
      for (double& e : *v) e = static_cast<float>(e);
    // The graph inputs carry the variable names of DeformProgram, since the converted node refers
    // to them. The bias is not listed, as the helper's own constant node supplies it.
    onnx::ModelProto model = testutil::HelperModel(
        helper, 19,
        {{"x", onnx::TensorProto::FLOAT, {p.n, p.c, p.h, p.w}},
         {"w", onnx::TensorProto::FLOAT, {p.m, p.c / p.groups, p.kh, p.kw}},
         {"off", onnx::TensorProto::FLOAT, {p.n, p.deformable_groups * 2 * taps, oh, ow}},
         {"mask", onnx::TensorProto::FLOAT, {p.n, p.deformable_groups * taps, oh, ow}}},
        {{"y", onnx::TensorProto::FLOAT}});
    std::string error;
    testutil::TensorMap result = testutil::RunOrt(
        model,
        {{"x", testutil::F32({p.n, p.c, p.h, p.w}, x)},
         {"w", testutil::F32({p.m, p.c / p.groups, p.kh, p.kw}, wt)},
         {"off", testutil::F32({p.n, p.deformable_groups * 2 * taps, oh, ow}, off)},
         {"mask", testutil::F32({p.n, p.deformable_groups * taps, oh, ow}, mask)}},
        &error);
    // This check has to stop the test before result.at("y"), which throws when a failed run has
    // left no such output.
    ASSERT_TRUE(error.empty()) << error;
    std::vector<double> expected = DeformRef(p, x, wt, off, mask, oh, ow);
    const testutil::Tensor& y = result.at("y");
    ASSERT_EQ(y.dims, (std::vector<int64_t>{p.n, p.m, oh, ow}));
    ASSERT_EQ(y.values.size(), expected.size());
    // The runtime computes in float32 and the reference in double, so the results are compared
    // with a small absolute tolerance rather than for equality.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(y.values[i], expected[i], 1e-4) << i;
  }
}

TEST(DeformConvMapper, RefusesWhatItCannotConvert) {
  struct Refusal {
    std::vector<int32_t> paddings;
    int64_t out_channels;
    std::string line;
  };
  // Three paddings fit neither the two-value nor the four-value form. In the second case the
  // paddings are valid, but -1 leaves dim 0 of the filter unknown.
  const std::vector<Refusal> refusals = {
      {{1, 1, 1}, 3, "Size of paddings should be 2 or 4, but now it's 3."},
      {{1, 1},
       -1,
       "The number of output channels (dimension 0 of Filter) must be known and at most 16777216."},
  };
  for (const Refusal& r : refusals) {
    // Only the strides, paddings and dilations of p are used. The shapes are written out below, so
    // that the filter's first dim can be -1 while the output keeps 3 channels; 18 offset and 9
    // mask channels match a 3 x 3 kernel.
    DeformCase p{1, 2, 5, 5, 3, 3, 3, 1, 1, {1, 1}, r.paddings, {1, 1}};
    nntest::OneOpProgram prog("deformable_conv");
    prog.Var("x", {1, 2, 5, 5})
        .Var("w", {r.out_channels, 2, 3, 3})
        .Var("off", {1, 18, 5, 5})
        .Var("mask", {1, 9, 5, 5})
        .Var("y", {1, 3, 5, 5})
        .Input("Input", "x")
        .Input("Filter", "w")
        .Input("Offset", "off")
        .Input("Mask", "mask")
        .Output("Output", "y")
        .Int("deformable_groups", 1)
        .Ints("strides", p.strides)
        .Ints("paddings", p.paddings)
        .Ints("dilations", p.dilations)
        .Int("groups", 1)
        .Int("im2col_step", 1);
    auto parser = prog.Parser();
    OnnxHelper helper;
    std::unique_ptr<Mapper> mapper(
        MapperRegistry::Instance()->NewMapper("deformable_conv", parser.get(), &helper, 0, 0));
    // A refusal is an ordinary return of -1 with a line on standard output, not a fatal stop, so
    // capturing is enough and no death test is needed. The capture covers MinimumOpset alone.
    testing::internal::CaptureStdout();
    const int32_t minimum = mapper->MinimumOpset(false);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(minimum, -1);
    // The whole captured text is compared, so the refusal must print exactly one line, which names
    // the operator type and its output y.
    EXPECT_EQ(printed, "[ERROR][Tarvel2ONNX] [deformable_conv: y] " + r.line + "\n");
  }
}

}  // namespace
