// Optimising generated chain models of about 2,000 and 20,000 nodes with the default pass list.
// Every block of the chain holds a pattern for each pass of the list (Identity, a Transpose pair
// that fuses into an identity Transpose, Add of zero, Mul by one, Reshape and Unsqueeze of
// Constants, MatMul + Add, Conv + [1, c, 1, 1] Add), so every pass has work all along the chain.
// Prints the time of onnx::optimization::Optimize (import, passes, export) for each size, the
// node counts before and after, and the time ratio of the larger to the smaller model. The target
// is a ratio of at most 15 for the tenfold size (linear work, no walk over the graph per node).
//
// Two settings:
// - cold caches (the target's measure): the CPU caches are flushed before every run, so both
//   sizes start from memory, as a conversion does: it optimises a model once, right after
//   building it, and never finds it in the caches from an earlier run of itself;
// - warm caches: the same model optimised again and again. The 2,000-node graph (about 1.5 MB)
//   then stays in the CPU caches between runs and the 20,000-node one (about 15 MB, beside its
//   model) does not, so this ratio also holds the step from cache to memory latency.
// A 200,000-node point shows the growth past the cache sizes. Medians and the fastest run are
// shown. With a node count as argument (and a repeat count) it optimises that one size, for
// instruction counts, e.g.
//   valgrind --tool=callgrind --toggle-collect='onnx::optimization::Optimize*' bench_optimize_chain 20000
// (instructions do not depend on caches or on other work on the machine).
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "optimizer/pass_registry.h"
#include "postprocess/graph/pass_list.h"

namespace {

class ChainBuilder {
 public:
  onnx::ModelProto model;

  ChainBuilder() {
    model.set_ir_version(8);
    model.add_opset_import()->set_version(13);
    _g = model.mutable_graph();
    _g->set_name("chain");
    Info(_g->add_input(), "x", {4, 4});
  }

  void Block() {
    std::string v = _last;
    v = Node("Identity", {v});
    v = Transpose(Transpose(v, {1, 0}), {1, 0});
    v = Node("Add", {v, Const(Floats({}, {0.0f}))});
    v = Node("Mul", {Const(Floats({}, {1.0f})), v});
    std::string w = Node(
        "Reshape", {Const(Floats({16}, std::vector<float>(16, 0.5f))), Const(Ints({2}, {4, 4}))});
    Info(_g->add_value_info(), v, {4, 4});
    v = Node("MatMul", {v, w});
    v = Node("Add", {v, Const(Floats({4}, {1, 2, 3, 4}))});
    std::string u = Node("Unsqueeze", {Const(Floats({4}, {1, 1, 1, 1})), Const(Ints({1}, {0}))});
    v = Node("Add", {v, u});
    v = Node("Reshape", {v, Const(Ints({4}, {1, 4, 2, 2}))});
    v = Node("Conv", {v, Const(Floats({4, 4, 1, 1}, std::vector<float>(16, 0.25f)))});
    v = Node("Add", {v, Const(Floats({1, 4, 1, 1}, {1, 2, 3, 4}))});
    v = Node("Reshape", {v, Const(Ints({2}, {4, 4}))});
    _last = v;
  }

  void Finish() { Info(_g->add_output(), _last, {4, 4}); }

 private:
  static void Info(onnx::ValueInfoProto* vi, const std::string& name, std::vector<int64_t> dims) {
    vi->set_name(name);
    auto* t = vi->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
  }
  static onnx::TensorProto Floats(std::vector<int64_t> dims, std::vector<float> values) {
    onnx::TensorProto t;
    for (int64_t d : dims) t.add_dims(d);
    t.set_data_type(onnx::TensorProto::FLOAT);
    for (float f : values) t.add_float_data(f);
    return t;
  }
  static onnx::TensorProto Ints(std::vector<int64_t> dims, std::vector<int64_t> values) {
    onnx::TensorProto t;
    for (int64_t d : dims) t.add_dims(d);
    t.set_data_type(onnx::TensorProto::INT64);
    for (int64_t i : values) t.add_int64_data(i);
    return t;
  }
  std::string Fresh() { return "v" + std::to_string(_next++); }
  std::string Node(const std::string& op, std::vector<std::string> inputs) {
    auto* n = _g->add_node();
    n->set_op_type(op);
    for (const auto& i : inputs) n->add_input(i);
    std::string out = Fresh();
    n->add_output(out);
    n->set_name(op + "_" + out);
    return out;
  }
  std::string Const(onnx::TensorProto t) {
    std::string out = Node("Constant", {});
    auto* a = _g->mutable_node(_g->node_size() - 1)->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    *a->mutable_t() = std::move(t);
    return out;
  }
  std::string Transpose(const std::string& v, std::vector<int64_t> perm) {
    std::string out = Node("Transpose", {v});
    auto* a = _g->mutable_node(_g->node_size() - 1)->add_attribute();
    a->set_name("perm");
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t p : perm) a->add_ints(p);
    return out;
  }

  onnx::GraphProto* _g;
  std::string _last = "x";
  int _next = 0;
};

onnx::ModelProto Chain(int min_nodes) {
  ChainBuilder b;
  while (b.model.graph().node_size() < min_nodes) b.Block();
  b.Finish();
  return b.model;
}

// Streams through a buffer larger than the last-level cache.
void FlushCaches() {
  static std::vector<char> buffer(256u << 20, 1);
  volatile char sink = 0;
  for (size_t i = 0; i < buffer.size(); i += 64) {
    buffer[i] = static_cast<char>(buffer[i] + 1);
    sink = static_cast<char>(sink + buffer[i]);
  }
  (void)sink;
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Timing {
  double wall = 0;  // median wall-clock seconds
  double cpu = 0;   // median CPU seconds of the thread (time the thread was not scheduled excluded)
  double min_cpu =
      0;  // fastest run's CPU seconds (the least disturbed by other work on the machine)
};

Timing TimeOptimize(const onnx::ModelProto& model, int repeats, bool cold, int* nodes_after) {
  std::vector<double> times, cpu_times;
  for (int r = 0; r < repeats; ++r) {
    tarvel2onnx::RegisterOwnPasses();
    if (cold) FlushCaches();
    auto start = std::chrono::steady_clock::now();
    double cpu_start = ThreadCpuSeconds();
    onnx::ModelProto out = onnx::optimization::Optimize(model, tarvel2onnx::MakeDefaultPassList());
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu_times.push_back(ThreadCpuSeconds() - cpu_start);
    *nodes_after = out.graph().node_size();
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  return Timing{times[times.size() / 2], cpu_times[cpu_times.size() / 2], cpu_times.front()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    // One size only, optimised `repeats` times.
    const int size = std::atoi(argv[1]);
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    onnx::ModelProto model = Chain(size);
    int after = 0;
    Timing t = TimeOptimize(model, repeats, false, &after);
    std::printf(
        "chain of %d nodes: %d nodes after, median %.4f s wall, %.4f s CPU, fastest %.4f s CPU\n",
        model.graph().node_size(), after, t.wall, t.cpu, t.min_cpu);
    return 0;
  }
  double target_ratio = 0;
  for (bool cold : {true, false}) {
    std::printf("%s caches:\n", cold ? "cold (flushed before every run)" : "warm (repeated runs)");
    Timing times[3];
    const int sizes[3] = {2000, 20000, 200000};
    for (int i = 0; i < 3; ++i) {
      onnx::ModelProto model = Chain(sizes[i]);
      int after = 0;
      // More runs of the small sizes: their few milliseconds are easily disturbed.
      const int repeats[3] = {41, 11, 3};
      times[i] = TimeOptimize(model, repeats[i], cold, &after);
      std::printf(
          "  chain of %d nodes: %d nodes after, median %.4f s wall, %.4f s CPU, fastest %.4f s CPU\n",
          model.graph().node_size(), after, times[i].wall, times[i].cpu, times[i].min_cpu);
    }
    std::printf("  wall ratio 20,000 / 2,000: %.2f; 200,000 / 20,000: %.2f\n",
                times[1].wall / times[0].wall, times[2].wall / times[1].wall);
    std::printf("  CPU ratio 20,000 / 2,000: %.2f; 200,000 / 20,000: %.2f\n",
                times[1].cpu / times[0].cpu, times[2].cpu / times[1].cpu);
    std::printf("  fastest-run CPU ratio 20,000 / 2,000: %.2f; 200,000 / 20,000: %.2f\n",
                times[1].min_cpu / times[0].min_cpu, times[2].min_cpu / times[1].min_cpu);
    if (cold) target_ratio = times[1].wall / times[0].wall;
  }
  std::printf("target: 20,000 / 2,000 cold-cache median wall ratio %.2f, at most 15: %s\n",
              target_ratio, target_ratio <= 15.0 ? "met" : "NOT met");
  return 0;
}
