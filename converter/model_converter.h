#pragma once
// ModelConverter: one conversion from a loaded framework program to a serialised ONNX model.
//
// The road of one conversion (Convert):
//   support scan -> minimum-opset scan -> opset and IR version -> parameter Constant nodes ->
//   graph inputs/outputs -> block 0 through ConvertBlock -> finishing stages -> serialisation.
// ConvertBlock is the road of every graph (block 0 now; loop bodies and If branches reuse it): each
// operator goes to its registered mapper or becomes a custom node, then the graph's tensor names
// are made unique and the graph is assembled (parameters, inputs, outputs, nodes, value infos).
//
// One object serves one conversion. Fatal conditions print "[ERROR] <message>" and end the
// conversion: inside an entry point's call (api/entry_call.h) they unwind to it, outside one
// they end the process.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/onnx_helper.h"
#include "parser/program_parser.h"

namespace tarvel2onnx {

class BaseQuantizeProcessor;

using NodeList = std::vector<std::shared_ptr<onnx::NodeProto>>;
using ValueInfoList = std::vector<std::shared_ptr<onnx::ValueInfoProto>>;
// Returns a buffer of at least `size` bytes for a serialised model, or null.
using BufferAllocator = std::function<char*(size_t size)>;

class ModelConverter {
 public:
  ModelConverter() = default;
  ~ModelConverter() = default;
  ModelConverter(const ModelConverter&) = delete;
  ModelConverter& operator=(const ModelConverter&) = delete;

  // ---- Conversion run --------------------------------------------------------------------
  // Returns the serialised model, or an empty string when serialisation fails.
  std::string Convert(const ProgramParser& parser, int32_t opset_version, bool auto_upgrade_opset,
                      bool verbose_log, bool run_model_checker, bool allow_experimental_ops,
                      bool optimize_graph, std::string deploy_backend,
                      std::string* calibration_cache, std::string external_data_path,
                      bool* external_data_written, bool export_as_fp16,
                      std::vector<std::string> fp32_op_types);
  // Convert, with the serialised model written into the buffer that allocate returns for its
  // exact size instead of a returned string, so that its bytes exist once. False where Convert
  // returns an empty string (allocate then is not called, or returned null).
  bool ConvertInto(const BufferAllocator& allocate, const ProgramParser& parser,
                   int32_t opset_version, bool auto_upgrade_opset, bool verbose_log,
                   bool run_model_checker, bool allow_experimental_ops, bool optimize_graph,
                   std::string deploy_backend, std::string* calibration_cache,
                   std::string external_data_path, bool* external_data_written, bool export_as_fp16,
                   std::vector<std::string> fp32_op_types);

  // Support scan: false (after the "Oops, ..." line) when an operator cannot be converted; a
  // second line names the refused types that the experimental switch alone would let convert.
  // The refused types, in ascending order, go to *unsupported_types when it is given.
  bool AllOperatorsSupported(const std::map<std::string, std::string>& custom_ops,
                             const ProgramParser& parser, bool allow_experimental_ops,
                             std::set<std::string>* unsupported_types = nullptr);
  // With the experimental switch: false after the reason line when the "while" cannot become a
  // Loop. WhileRefusal gives that line ("" for a convertible one) without printing it.
  bool IsWhileConvertible(const ProgramParser& parser, int32_t block_idx, int32_t op_idx);
  static std::string WhileRefusal(const ProgramParser& parser, int32_t block_idx, int32_t op_idx);
  // A float program converted for a backend name that is none of "onnxruntime", "tensorrt",
  // "rknn" and "other" gets a warning line naming them.
  void WarnOfUnknownBackend(const ProgramParser& parser);
  // Lowest opset the program needs. A mapper that refuses its operator (-1) ends the run.
  int32_t RequiredMinOpset(const ProgramParser& parser);
  // Chooses _opset_version (fatal when impossible), sets _export_opset and the opset imports.
  void ChooseOpsetVersion(const ProgramParser& parser, bool auto_upgrade_opset);
  int32_t IrVersionForOpset();

  // ---- Block export ----------------------------------------------------------------------
  // Converts one block into a graph. The parameter nodes are moved into the graph: *parameters is
  // left empty. keep_loop_names keeps the names of tensors that pass through Loop nodes.
  onnx::GraphProto ConvertBlock(const ProgramParser& parser, int32_t block_idx,
                                NodeList* parameters, ValueInfoList* inputs, ValueInfoList* outputs,
                                bool keep_loop_names);
  void ConvertOperator(const ProgramParser& parser, OnnxHelper* helper, int32_t block_idx,
                       int32_t op_idx);
  void ConvertCustomOperator(const ProgramParser& parser, OnnxHelper* helper, int32_t block_idx,
                             int32_t op_idx);
  void MakeGraphInputsOutputs(const ProgramParser& parser, ValueInfoList* inputs,
                              ValueInfoList* outputs);
  void MakeTensorNamesUnique(NodeList* parameters, ValueInfoList* inputs, ValueInfoList* outputs,
                             OnnxHelper* helper, std::map<std::string, QuantParams>* quant_params,
                             bool keep_loop_names);
  // Before the merge: an extra constant replaces the single-output nodes of this graph that write
  // its name; one that other nodes write, or that a sub-graph would define again although an
  // enclosing graph defines it, takes a fresh name that this graph's readers follow.
  void SettleExtraWeightNames(NodeList* parameters, ValueInfoList* inputs, ValueInfoList* outputs,
                              OnnxHelper* helper);
  void MergeWeightConstants(const std::map<std::string, Weight>& weights, NodeList* parameters);
  // Moves the bytes of the parser's parameters into the parameter Constant nodes of the graph,
  // which were made without them (the first nodes of the graph, in the parser's order).
  static void MoveParameterBytes(ProgramParser* parser, onnx::GraphProto* graph);

  // ---- Control flow ("select_input" -> If, "while" -> Loop; converter/control_flow.cc) ------
  // Fatal, naming them, when fetched values are written only inside conditional blocks: a
  // conditional block becomes an If branch, so such a value would be a graph output that no node
  // of the main graph produces. Runs before any block is converted.
  static void CheckFetchedValuesWrittenOutsideBranches(const ProgramParser& parser);
  void ConvertSelectInput(const ProgramParser& parser, OnnxHelper* helper, int32_t block_idx,
                          int32_t op_idx);
  void ConvertWhile(const ProgramParser& parser, OnnxHelper* helper, int32_t block_idx,
                    int32_t op_idx);
  // Branch graph of a "conditional_block" producer: its sub-block, output = selected_name.
  onnx::GraphProto ConvertConditionalBranch(const ProgramParser& parser, int32_t block_idx,
                                            int32_t op_idx, const std::string& selected_name);
  // Branch graph of a "fill_constant" producer: the node that writes selected_name, moved out
  // of helper (or copied under a fresh output name while other operators still read it).
  onnx::GraphProto MakeFillConstantBranch(const ProgramParser& parser, OnnxHelper* helper,
                                          int32_t block_idx, int32_t op_idx,
                                          const std::string& selected_name);

  // ---- Quantised programs ------------------------------------------------------------------
  // Rewrites a finished graph of a quantised program for _deploy_backend.
  void ProcessQuantizedGraph(const ProgramParser& parser, NodeList* parameters,
                             ValueInfoList* inputs, ValueInfoList* outputs, OnnxHelper* helper);

  // ---- Finishing stages --------------------------------------------------------------------
  onnx::ModelProto OptimizeModel(const onnx::ModelProto& model);
  // The same for a model that the caller gives up (the run's own): its weights move into the
  // result instead of being copied through the optimisation layer's graph.
  onnx::ModelProto OptimizeModel(onnx::ModelProto&& model);
  void ConvertToFp16(const std::vector<std::string>& fp32_op_types);
  // Moves the "value" tensors (> 128 raw bytes) of the graph's Constant nodes into the file.
  void MoveWeightsToExternalData(onnx::GraphProto* graph, const std::string& path,
                                 bool* external_data_written);
  // Runs the ONNX checker; a failure is only logged (always), the closing line when verbose.
  void CheckModel(const onnx::ModelProto& model, const bool& verbose);

  // Serialises the model into the buffer that allocate returns for its exact size, releasing the
  // model's nodes as they are written so that the parameters are never held twice. Gives the same
  // bytes as ModelProto::SerializeToString; false (allocate not called) for a model over 2 GB.
  static bool SerializeReleasing(onnx::ModelProto* model, const BufferAllocator& allocate);
  static bool SerializeReleasing(onnx::ModelProto* model, std::string* out);

  // ---- State -------------------------------------------------------------------------------
  std::map<std::string, std::string> _custom_op_types;
  bool _verbose_log = false;
  std::string _deploy_backend = "onnxruntime";
  BaseQuantizeProcessor* _quant_processor = nullptr;
  std::string* _calibration_cache = nullptr;
  int32_t _opset_version = 7;
  onnx::ModelProto _model;
  std::set<std::string> _used_tensor_names;
  std::set<std::string> _loop_tensor_names;
  std::map<std::string, std::pair<int32_t, int32_t>> _branch_producers;
  // Sub-blocks being converted right now, outermost first (guards against cycles and depth).
  std::vector<int32_t> _open_sub_blocks;
  // The graphs being converted right now, outermost first: parameter nodes and OnnxHelper of
  // each (a sub-graph's rewrite looks up the constants of its enclosing graphs).
  std::vector<std::pair<NodeList*, OnnxHelper*>> _open_graphs;
  // Quantisation ranges of the graphs rewritten so far for the "other" backend, by tensor name.
  std::map<std::string, float> _max_ranges;
  // Serialised size above which the external-data step runs (the protobuf limit); tests lower it
  // to send small models down that road.
  int64_t _external_data_limit = 2147483647;
  // Set by a caller that owns the parser being converted and needs its parameters no more: their
  // bytes then move from the parser into the model instead of being copied (once the blocks,
  // whose mappers read them, are converted), so they are held once. The parser's weights keep
  // their dims and types but lose their bytes.
  ProgramParser* _parameter_donor = nullptr;
};

}  // namespace tarvel2onnx
