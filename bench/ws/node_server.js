// The Node.js anchor of the WebSocket benchmark: the `ws` package, parsing
// every message as JSON (as a JSON-RPC server must) and answering the same
// fixed reply.
//
//   node node_server.js PORT REPLY_FILE
'use strict';
const fs = require('fs');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const reply = fs.readFileSync(process.argv[3], 'utf8');

const server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
server.on('connection', (socket) => {
  socket.on('message', (data) => {
    JSON.parse(data);
    socket.send(reply);
  });
});
