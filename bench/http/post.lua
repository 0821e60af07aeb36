-- One JSON-RPC "tools/call" of quillmar/analyze per request, on keep-alive
-- connections.
wrk.method = "POST"
wrk.path = "/mcp"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"quillmar/analyze","arguments":{"filePath":"src/main.go"}}}'
