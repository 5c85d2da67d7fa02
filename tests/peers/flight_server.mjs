// A Flight server for the tests: takes DoPut calls, rebuilds each call's
// FlightData messages into an Arrow IPC stream, decodes it with apache-arrow
// and reports what it found as one JSON line per call on stdout.
//
//   node flight_server.mjs [--host 127.0.0.1] [--port 0] [--tls-cert PEM --tls-key PEM]
//
// With --tls-cert and --tls-key the server speaks TLS with that certificate.
//
// First line out: {"event":"listening","port":N}. Then per DoPut:
// {"event":"put", id, path, started, received, finished, concurrent,
//  fields:[{name,type,nullable,children}], num_rows, values:{name:[...]}}
// (binary values as {"base64": ...}), or {"event":"put", ..., "error": text}
// when decoding failed. Behaviour is changed by JSON lines on stdin:
//   {"delay_ms": N}          answer every call N ms after its last message
//   {"error": {"code": C, "details": "..."}} / {"error": null}
//                            fail every call with that gRPC status
//   {"discard": true}        count calls without decoding or reporting them
//   {"brief": true}          report binary values as {"bytes": length}
//   {"stats": true}          print {"event":"stats", puts, bytes, max_concurrent}
// Each control line is acknowledged with {"event":"ok", last_id}: the id of
// the last call begun so far.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(import.meta.url);
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const arrow = require('apache-arrow');

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const arg = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};

const definition = protoLoader.loadSync(path.join(here, 'flight.proto'), {
  keepCase: true, longs: String, enums: String, bytes: Buffer, defaults: true,
});
const service = grpc.loadPackageDefinition(definition).arrow.flight.protocol.FlightService.service;

const mode = { delay_ms: 0, error: null, discard: false, brief: false };
const stats = { puts: 0, bytes: 0, max_concurrent: 0 };
let active = 0;
let nextId = 0;

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function pad8(n) { return (n + 7) & ~7; }

// The IPC stream framing: continuation marker, metadata length, padded
// metadata, body; an end-of-stream marker at the end.
function ipcStream(messages) {
  const parts = [];
  for (const m of messages) {
    const header = m.data_header || Buffer.alloc(0);
    if (header.length === 0) continue;
    const len = pad8(header.length);
    const prefix = Buffer.alloc(8);
    prefix.writeUInt32LE(0xffffffff, 0);
    prefix.writeInt32LE(len, 4);
    parts.push(prefix, header, Buffer.alloc(len - header.length), m.data_body || Buffer.alloc(0));
  }
  const eos = Buffer.alloc(8);
  eos.writeUInt32LE(0xffffffff, 0);
  parts.push(eos);
  return Buffer.concat(parts);
}

function describeField(f) {
  return {
    name: f.name,
    type: String(f.type),
    nullable: f.nullable,
    metadata: Object.fromEntries(f.metadata || []),
    children: (f.type.children || []).map(describeField),
  };
}

function jsValue(v) {
  if (v === null || v === undefined) return null;
  if (v instanceof Uint8Array) return mode.brief ? { bytes: v.length } : { base64: Buffer.from(v).toString('base64') };
  if (typeof v === 'bigint') return Number(v);
  if (v && typeof v.toArray === 'function') return Array.from(v.toArray(), jsValue);
  return v;
}

function decode(messages) {
  const table = arrow.tableFromIPC(ipcStream(messages));
  const fields = table.schema.fields.map(describeField);
  const values = {};
  for (const f of table.schema.fields) {
    const col = table.getChild(f.name);
    const vals = [];
    for (let i = 0; i < table.numRows; i++) vals.push(jsValue(col.get(i)));
    values[f.name] = vals;
  }
  return { fields, num_rows: table.numRows, batches: table.batches.length, values };
}

function doPut(call) {
  const id = ++nextId;
  const started = Date.now();
  active++;
  stats.max_concurrent = Math.max(stats.max_concurrent, active);
  const concurrent = active;
  const messages = [];
  let bytes = 0;
  call.on('data', (m) => {
    messages.push(m);
    bytes += (m.data_header ? m.data_header.length : 0) + (m.data_body ? m.data_body.length : 0);
  });
  call.on('error', () => {});
  call.on('end', async () => {
    const received = Date.now();
    const { delay_ms: delay, error, discard } = mode;
    if (delay > 0) await sleep(delay);
    stats.puts++;
    stats.bytes += bytes;
    if (!discard) {
      const report = { event: 'put', id, started, received, finished: Date.now(), concurrent, messages: messages.length };
      const d = messages[0] && messages[0].flight_descriptor;
      report.descriptor = d ? { type: d.type, path: d.path } : null;
      report.first_has_body = !!(messages[0] && messages[0].data_body && messages[0].data_body.length);
      try {
        Object.assign(report, decode(messages));
      } catch (e) {
        report.error = String(e && e.stack || e);
      }
      if (error) report.refused = error;
      out(report);
    }
    active--;
    if (error) {
      call.emit('error', { code: error.code, details: error.details });
      return;
    }
    call.write({ app_metadata: Buffer.alloc(0) });
    call.end();
  });
}

const server = new grpc.Server({
  'grpc.max_receive_message_length': -1,
  'grpc.max_send_message_length': -1,
});
server.addService(service, { DoPut: doPut });
const host = arg('--host', '127.0.0.1');
const certFile = arg('--tls-cert', null);
const credentials = certFile
  ? grpc.ServerCredentials.createSsl(null, [{
    cert_chain: fs.readFileSync(certFile), private_key: fs.readFileSync(arg('--tls-key', null)),
  }])
  : grpc.ServerCredentials.createInsecure();
server.bindAsync(`${host}:${arg('--port', '0')}`, credentials, (err, port) => {
  if (err) {
    process.stderr.write(String(err) + '\n');
    process.exit(1);
  }
  out({ event: 'listening', port });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if (cmd.stats) {
    out({ event: 'stats', ...stats });
    return;
  }
  Object.assign(mode, cmd);
  out({ event: 'ok', last_id: nextId });
});
process.stdin.on('end', () => process.exit(0));
