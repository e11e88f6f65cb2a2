// Runs ONNX models in onnxruntime for the tests.
//
//   node runner.js            serve: one JSON request per input line, one JSON reply per line
//   node runner.js --text F   run the one JSON request in file F and print each output as
//                             "name type ndims d1..dn v1 v2 ..." (for the C++ tests)
//
// A request is {"model": base64, "inputs": {name: {"type", "dims", "data": base64}}} (or
// "model_path": a file, so that external data load from beside it); tensor data
// are the raw little-endian element bytes (bool as one byte). A reply is {"outputs": {name:
// {"type", "dims", "data"}}} with the outputs in the model's order, or {"error": text}.
'use strict';
const fs = require('fs');
const readline = require('readline');
const ort = require('onnxruntime-node');

const ARRAYS = {
  float32: Float32Array, float64: Float64Array, int8: Int8Array, uint8: Uint8Array,
  int16: Int16Array, uint16: Uint16Array, int32: Int32Array, uint32: Uint32Array,
  int64: BigInt64Array, uint64: BigUint64Array, bool: Uint8Array, float16: Uint16Array,
};

function toTensor(spec) {
  const Arr = ARRAYS[spec.type];
  if (!Arr) throw new Error('unsupported input type ' + spec.type);
  const bytes = Buffer.from(spec.data, 'base64');
  const copy = new Uint8Array(bytes.length);
  copy.set(bytes);
  const data = new Arr(copy.buffer, 0, bytes.length / Arr.BYTES_PER_ELEMENT);
  return new ort.Tensor(spec.type, data, spec.dims);
}

function rawBytes(tensor) {
  const d = tensor.data;
  if (typeof d === 'object' && d.buffer) return Buffer.from(d.buffer, d.byteOffset, d.byteLength);
  throw new Error('output type ' + tensor.type + ' cannot be returned');
}

async function run(req) {
  const source = req.model_path ? req.model_path : Buffer.from(req.model, 'base64');
  const session = await ort.InferenceSession.create(source,
    { graphOptimizationLevel: req.optimize ? 'all' : 'disabled', logSeverityLevel: 3 });
  const feeds = {};
  for (const [name, spec] of Object.entries(req.inputs || {})) feeds[name] = toTensor(spec);
  const result = await session.run(feeds);
  const outputs = {};
  for (const name of session.outputNames) {
    const t = result[name];
    outputs[name] = { type: t.type, dims: Array.from(t.dims), data: rawBytes(t).toString('base64') };
  }
  if (session.release) await session.release();
  return outputs;
}

function textLine(name, t) {
  const Arr = ARRAYS[t.type];
  const bytes = Buffer.from(t.data, 'base64');
  const copy = new Uint8Array(bytes.length);
  copy.set(bytes);
  const values = Array.from(new Arr(copy.buffer, 0, bytes.length / Arr.BYTES_PER_ELEMENT), String);
  return [name, t.type, t.dims.length, ...t.dims, ...values].join(' ');
}

async function main() {
  const i = process.argv.indexOf('--text');
  if (i >= 0) {
    try {
      const outputs = await run(JSON.parse(fs.readFileSync(process.argv[i + 1], 'utf8')));
      for (const [name, t] of Object.entries(outputs)) console.log(textLine(name, t));
    } catch (e) {
      console.log('ERROR ' + String(e.message || e).replace(/\n/g, ' '));
      process.exitCode = 1;
    }
    return;
  }
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of rl) {
    if (!line.trim()) continue;
    let reply;
    try {
      reply = { outputs: await run(JSON.parse(line)) };
    } catch (e) {
      reply = { error: String(e.message || e) };
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
  }
}

main();
