// Converts a generated float32 model holding 100 MB of weights to float16 and prints the time and
// the process's peak memory. Default: a chain of 25 MatMuls with 1000x1000 weights, half of them
// initializers, half Constant nodes. With the argument "single": one MatMul with a 5000x5000 weight.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "postprocess/float16/converter.h"

namespace {

int kSide = 1000;
// Each weight takes 1000 x 1000 x 4 bytes. The "single" shape of 5000 x 5000 x 4 bytes also gives
// 100 MB, so the two runs are comparable.
int kLayers = 25;  // 25 x 4 MB

// Reports the high-water mark, which never falls during the process, so readings only make sense
// as differences between points in time.
double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

void FillWeights(onnx::TensorProto* t, const std::string& name, uint32_t seed) {
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  t->add_dims(kSide);
  t->add_dims(kSide);
  std::string* raw = t->mutable_raw_data();
  raw->resize(size_t(kSide) * kSide * 4);
  uint32_t state = seed;
  for (size_t i = 0; i < size_t(kSide) * kSide; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the same seed reproduces the same weights on each
    // run.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits convert to float exactly and scale to [0, 1), which the shift and factor
    // turn into values from -0.03 up to about 0.03.
    const float v = (float(state >> 8) / float(1 << 24) - 0.5f) * 0.06f;
    std::memcpy(&(*raw)[4 * i], &v, 4);
  }
}

void AddTensorInfo(onnx::ValueInfoProto* vi, const std::string& name) {
  vi->set_name(name);
  auto* t = vi->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  t->mutable_shape()->add_dim()->set_dim_value(1);
  t->mutable_shape()->add_dim()->set_dim_value(kSide);
}

onnx::ModelProto MakeModel() {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  auto* g = model.mutable_graph();
  g->set_name("bench");
  AddTensorInfo(g->add_input(), "x");
  AddTensorInfo(g->add_output(), "y");
  std::string previous = "x";
  for (int i = 0; i < kLayers; ++i) {
    const std::string w = "w" + std::to_string(i);
    // Even layers use initializers and odd ones Constant nodes: 13 and 12 of the default 25. The
    // single layer is number 0, hence an initializer.
    if (i % 2 == 0) {
      FillWeights(g->add_initializer(), w, i + 1);
    } else {
      auto* c = g->add_node();
      c->set_op_type("Constant");
      c->add_output(w);
      auto* a = c->add_attribute();
      a->set_name("value");
      a->set_type(onnx::AttributeProto::TENSOR);
      FillWeights(a->mutable_t(), w, i + 1);
    }
    auto* mm = g->add_node();
    mm->set_op_type("MatMul");
    mm->set_name("MatMul." + std::to_string(i));
    mm->add_input(previous);
    mm->add_input(w);
    // The last product must be named "y" to feed the declared graph output.
    previous = i + 1 == kLayers ? "y" : "h" + std::to_string(i);
    mm->add_output(previous);
  }
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "single") {
    // Must be set before MakeModel, which reads both globals.
    kSide = 5000;
    kLayers = 1;
  }
  const double base_mb = PeakRssMb();
  onnx::ModelProto model = MakeModel();
  // Measured before Convert, which changes the model in place. Dividing by 1024 x 1024 makes
  // 100,000,000 bytes of weights show as about 95.4 MB.
  const double model_mb = model.ByteSizeLong() / (1024.0 * 1024.0);
  const double built_mb = PeakRssMb();

  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
  const auto start = std::chrono::steady_clock::now();
  converter.Convert(&model);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak_mb = PeakRssMb();

  std::printf("model: %.1f MB serialised (%d tensors), converted to %.1f MB\n", model_mb, kLayers,
              model.ByteSizeLong() / (1024.0 * 1024.0));
  std::printf("convert time: %.3f s\n", seconds);
  std::printf("peak RSS: %.1f MB (%.1f MB before building, %.1f MB after building)\n", peak_mb,
              base_mb, built_mb);
  std::printf("peak above start-up: %.2f x model size\n", (peak_mb - base_mb) / model_mb);
  // Exits with 0 only if the converter counted one converted tensor per layer, so a run that
  // skipped weights fails.
  return converter._converted_tensor_count == kLayers ? 0 : 1;
}
