// pixel_shuffle -> DepthToSpace in "CRD" order (opset 11), between two Transposes for the
// channel-last layout; where_index -> NonZero and a Transpose to one row per element (opset 9);
// grid_sampler -> GridSample in FP32 (opset 16).
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// Rearranges channels into space: with a factor r, (N, C*r*r, H, W) becomes (N, C, H*r, W*r).
// MinimumOpset checks the rank and the factor, and Opset11 relies on both, since its permutations
// name exactly four axes.
class PixelShuffleMapper : public Mapper {
 public:
  PixelShuffleMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("upscale_factor", &upscale_factor_);
    if (HasAttr("data_format")) GetAttr("data_format", &data_format_);
  }

  int32_t MinimumOpset(bool verbose) override {
    const size_t rank = GetInput("X")[0].dims.size();
    if (rank != 4) {
      ErrorStream() << "The input of pixel_shuffle must have 4 dims, but it has " << rank << "."
                    << std::endl;
      return -1;
    }
    if (upscale_factor_ < 1) {
      ErrorStream() << "The upscale_factor of pixel_shuffle must be positive, but it is "
                    << upscale_factor_ << "." << std::endl;
      return -1;
    }
    // The "mode" attribute of DepthToSpace exists from opset 11. Before that the node knows only
    // the "DCR" order, which spreads the channels differently.
    return RequireOpset(verbose, 11);
  }

  void Opset11() override {
    const std::string x = GetInput("X")[0].tensor_name;
    const std::string out = GetOutput("Out")[0].tensor_name;
    // Any layout string other than "NHWC" is handled as channel-first. A factor of 3 turns (1, 36,
    // 5, 5) into (1, 4, 15, 15).
    if (data_format_ != "NHWC") {
      auto node = _onnx_helper->NewNode("DepthToSpace", {x}, {out});
      SetNodeAttribute(node, "blocksize", upscale_factor_);
      SetNodeAttribute(node, "mode", std::string("CRD"));
      return;
    }
    // DepthToSpace works on channel-first data only, so the channels move to axis 1 and back
    // afterwards: (1, 5, 5, 36) becomes (1, 36, 5, 5), then (1, 4, 15, 15), and finally (1, 15,
    // 15, 4).
    const std::string nchw = _onnx_helper->Transpose(x, {0, 3, 1, 2});
    auto node = _onnx_helper->NewNode("DepthToSpace", {nchw}, 1);
    SetNodeAttribute(node, "blocksize", upscale_factor_);
    SetNodeAttribute(node, "mode", std::string("CRD"));
    _onnx_helper->Transpose(node->output(0), out, {0, 2, 3, 1});
  }

 private:
  int64_t upscale_factor_ = 1;
  std::string data_format_ = "NCHW";
};

class NonZeroMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }

  void Opset9() override {
    const std::string condition = GetInput("Condition")[0].tensor_name;
    const std::string out = GetOutput("Out")[0].tensor_name;
    // NonZero returns one row per axis and one column per hit. For [[1, 1], [0, 1]] that is [[0,
    // 0, 1], [0, 1, 1]], and the Transpose turns it into the coordinates (0, 0), (0, 1), (1, 1).
    // With no hit the result has shape (0, rank).
    auto nonzero = _onnx_helper->NewNode("NonZero", {condition}, 1);
    _onnx_helper->Transpose(nonzero->output(0), out, {1, 0});
  }
};

class GridSamplerMapper : public Mapper {
 public:
  GridSamplerMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("padding_mode", &padding_mode_);
    GetAttr("mode", &mode_);
    GetAttr("align_corners", &align_corners_);
  }

  int32_t MinimumOpset(bool verbose) override {
    const size_t rank = GetInput("X")[0].dims.size();
    // GridSample at opset 16 is defined for 4-D input only. Just the rank of X is tested here, not
    // that of the grid.
    if (rank != 4) {
      ErrorStream() << "GridSample samples 4-D inputs only, but the input has " << rank << " dims."
                    << std::endl;
      return -1;
    }
    return RequireOpset(verbose, 16);
  }

  void Opset16() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta grid = GetInput("Grid")[0];
    const TensorMeta out = GetOutput("Output")[0];
    // Image and grid are both brought to FP32 so that the sampling runs in one type; the last
    // AutoCast returns the result to the type of Output.
    const std::string x32 = _onnx_helper->AutoCast(x.tensor_name, x.data_type, kFp32);
    const std::string grid32 = _onnx_helper->AutoCast(grid.tensor_name, grid.data_type, kFp32);
    auto node = _onnx_helper->NewNode("GridSample", {x32, grid32}, 1);
    SetNodeAttribute(node, "padding_mode", padding_mode_);
    SetNodeAttribute(node, "mode", mode_);
    // ONNX has no boolean attributes, so the flag is written as the integer 1 or 0.
    SetNodeAttribute(node, "align_corners", int64_t{align_corners_ ? 1 : 0});
    _onnx_helper->AutoCast(node->output(0), out.tensor_name, kFp32, out.data_type);
  }

 private:
  std::string padding_mode_ = "zeros";
  std::string mode_ = "bilinear";
  bool align_corners_ = false;
};

REGISTER_MAPPER(pixel_shuffle, PixelShuffleMapper)
REGISTER_MAPPER(where_index, NonZeroMapper)
REGISTER_MAPPER(grid_sampler, GridSamplerMapper)

}  // namespace tarvel2onnx
