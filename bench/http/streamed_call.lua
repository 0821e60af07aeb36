-- A "tools/call" of the session fixture's chatty tool within the session
-- SESSION_ID. With a progress token (unless STREAMED=0) the progress
-- notification goes out before the result, so the server answers with an
-- event stream.
wrk.method = "POST"
wrk.path = "/mcp"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Mcp-Session-Id"] = os.getenv("SESSION_ID")
wrk.body = '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"chatty","arguments":{},"_meta":{"progressToken":"p"}}}'
if os.getenv("STREAMED") == "0" then
  wrk.body = '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"chatty","arguments":{}}}'
end
