#pragma once
// BaseQuantizeProcessor: rewrites one finished graph of a quantised program for a deploy backend.
//
// The quantize/dequantize mappers leave QuantizeLinear -> DequantizeLinear pairs in the graph and
// a QuantParams record per quantised tensor (OnnxHelper::_quant_params). A backend's Rewrite binds
// the graph's lists, then composes the shared steps declared here: clean-up of Identity nodes and
// of the mappers' pairs, marking of the tensors to quantise, insertion of fresh
// QuantizeLinear/DequantizeLinear nodes (int32 values for biases) and the final dependency order.
// Folded or re-quantised constants go to OnnxHelper::_extra_weights, which the block export turns
// into Constant nodes in place of the parameters of the same names.
//
// The consumer index (_consumers) is a snapshot: RebuildConsumerIndex refreshes it, and every
// step that relies on it calls it first. It lists, for each tensor name, the nodes that read it,
// either as an input or from inside one of their sub-graphs (If branches, Loop bodies).
//
// One processor serves the rewrite of one graph; the pointers it holds are borrowed.
// Violated requirements are fatal ("[ERROR] <message>").

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/onnx_helper.h"
#include "parser/program_parser.h"
#include "quantize/constant_lookup.h"

namespace tarvel2onnx {

using NodeList = std::vector<std::shared_ptr<onnx::NodeProto>>;
using ValueInfoList = std::vector<std::shared_ptr<onnx::ValueInfoProto>>;

// The scale of a tensor or channel whose range is 0 (all values zero): a scale of 0 would make
// the QuantizeLinear divide by zero and would wipe out the int32 bias computed from it.
constexpr float kSmallestQuantScale = 1e-5f;

// An FP32 constant of the values (little-endian) with the dims cut to 32 bits.
Weight FloatWeight(const std::vector<float>& values, const std::vector<int64_t>& dims);

class BaseQuantizeProcessor {
 public:
  BaseQuantizeProcessor() = default;
  virtual ~BaseQuantizeProcessor() = default;
  BaseQuantizeProcessor(const BaseQuantizeProcessor&) = delete;
  BaseQuantizeProcessor& operator=(const BaseQuantizeProcessor&) = delete;

  // Rewrites the graph for the backend. The base body only binds the first six arguments; every
  // backend calls it first and then runs its own steps. nodes is the helper's _node_list.
  virtual void Rewrite(NodeList* parameters, ValueInfoList* inputs, ValueInfoList* outputs,
                       NodeList* nodes, OnnxHelper* onnx_helper, const ProgramParser* parser,
                       std::string* calibration_cache);
  // Chooses the tensors to quantise; the base body only rebuilds the consumer index.
  virtual void MarkQuantizedTensors();

  // ---- Graph utilities -------------------------------------------------------------------
  void RebuildConsumerIndex();
  bool IsGraphOutput(const std::string& name);
  // The tensor is a graph output or feeds one through a chain of Identity nodes.
  bool ReachesGraphOutput(const std::string& name);
  // Removes the first node with that node name (an empty name does nothing); with rewire its
  // readers read its first input instead of its first output.
  void EraseNodeByName(const std::string& node_name, const bool& rewire);
  // Readers of old_name (except the kept nodes) read new_name, also from inside their
  // sub-graphs; the QuantParams record of old_name is copied to new_name.
  void RenameTensorInConsumers(const std::string& old_name, const std::string& new_name,
                               const NodeList& kept);
  // Values of a constant: an extra weight of the helper or of an enclosing graph, else a
  // constant of any block of the program, else a Constant node of the graph or of an enclosing
  // graph.
  bool GetTensorByName(const std::string& name, std::vector<float>* values);
  // Appends the dims of the Constant (parameter node or graph node) that writes name, else of the
  // first enclosing graph that holds it (extra weight, parameter or Constant node); false when
  // there is none or it is a scalar.
  bool GetTensorShape(const std::string& name, std::vector<int64_t>* shape);

  // ---- Scale computations (symmetric int8: every zero point is 0) -------------------------
  // One scale: the largest magnitude / 127 (kSmallestQuantScale for an all-zero weight).
  void GetTensorWiseQuantizeInfo(const std::vector<float>& weight, std::vector<float>* scales,
                                 std::vector<int64_t>* zero_points);
  // One scale per channel along quant_axis (0 or 1): the channel's largest magnitude / 127
  // (kSmallestQuantScale for an all-zero channel). A channel holds every element whose index
  // along quant_axis is the channel's.
  void GetChannelWiseQuantizeInfo(const std::vector<float>& weight,
                                  const std::vector<int64_t>& shape, const int64_t& quant_axis,
                                  std::vector<float>* scales, std::vector<int64_t>* zero_points);

  // Constants first, then every node after the producers of what it reads (sub-graph reads
  // included).
  void OrderNodesTopologically();

  // ---- Rewrite steps (rewrite_steps.cc) ----------------------------------------------------
  void MarkTensor(const std::string& name, const bool& dq_only);
  // True when every tensor has a QuantParams record and none of those at the positions (-1: the
  // last one) reaches a graph output (that case logs "ConnectToOutput: <name>").
  bool ConnectToOutput(const std::vector<std::string>& tensors,
                       const std::vector<int64_t>& positions);
  // Passes records across Identity nodes and removes those that feed no graph output.
  void FoldIdentityNodes();
  // Removes the mappers' QuantizeLinear -> DequantizeLinear pairs; their readers read the
  // QuantizeLinear's input. A QuantizeLinear whose output is a graph output stays as its producer.
  void StripQuantizeDequantizePairs();
  // A Loop body or If branch that reads a weight dequantised in an enclosing graph reads the
  // output of that graph's QuantizeLinear -> DequantizeLinear pair, which is stripped only when
  // that graph is rewritten, after this one. Such reads take the weight itself (an extra weight
  // of that graph) instead, and this graph gets a copy of its record with scale and zero-point
  // Constants of its own.
  void ReadEnclosingDequantizedWeights();
  // Removes every Identity node whose output reaches no graph output.
  void RemoveInnerIdentityNodes();
  // QuantizeLinear/DequantizeLinear pairs for _qdq_tensors; int32 values behind a single
  // DequantizeLinear for those also in _dq_only_tensors.
  void InsertQuantizePairs();

  // ---- Conv folds (conv_folding.cc) -----------------------------------------------------------
  // Conv -> Add(Reshape(d, [1, n, 1, 1])) becomes a Conv with the third input d (an int32 bias
  // once marked).
  void FoldConvAddBias();
  // Conv -> BatchNormalization becomes a Conv with folded weights and bias; the weights are
  // quantised again.
  void FoldBatchNormIntoConv();

  // ---- State -------------------------------------------------------------------------------
  const ProgramParser* _parser = nullptr;
  OnnxHelper* _helper = nullptr;
  NodeList* _parameters = nullptr;
  ValueInfoList* _inputs = nullptr;
  ValueInfoList* _outputs = nullptr;
  NodeList* _nodes = nullptr;
  std::vector<std::string> _qdq_tensors;
  std::vector<std::string> _quantizable_op_types;
  std::map<std::string, NodeList> _consumers;
  std::vector<std::string> _dq_only_tensors;
  // The graphs that enclose this one, innermost first (none for the main graph); set before
  // Rewrite by the quantised-model stage.
  std::vector<EnclosingGraph> _enclosing_graphs;

 protected:
  // Removes that node object from _nodes (nothing when it is not there); returns its position.
  size_t EraseNode(const std::shared_ptr<onnx::NodeProto>& node);
  // Strips the pair that starts at the QuantizeLinear _nodes[*index]; on success *index is the
  // position of the next node to examine.
  bool StripPairAt(size_t* index);
  // The QuantizeLinear of a pair whose output is a graph output stays as that output's producer,
  // followed by a Cast when the output is declared in another type than INT8. Returns the last
  // of the kept nodes.
  std::shared_ptr<onnx::NodeProto> KeepFetchedQuantizedTensor(
      const std::shared_ptr<onnx::NodeProto>& quantize);
  // A FLOAT Constant of the scales, then a Constant of as many zeros of zero_point_type; scalars
  // when scalar is set, else one-dimensional. The record joins them with the axis.
  QuantParams MakeQuantConstants(const std::vector<float>& scales, int32_t zero_point_type,
                                 bool scalar, int64_t axis);
  // The Conv nodes of _nodes, in order (a snapshot for the folds).
  NodeList ConvNodes() const;
  // The consumer index lists node, and only node, as a reader of name, and name is no graph
  // output.
  bool OnlyReader(const std::string& name, const std::shared_ptr<onnx::NodeProto>& node);
};

}  // namespace tarvel2onnx
