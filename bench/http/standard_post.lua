-- The request of post.lua as the standard dialect wants it: the analyze tool
-- there also requires the file's content.
dofile("bench/http/post.lua")
wrk.body = '{"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"quillmar/analyze","arguments":{"filePath":"src/main.go","content":"package main"}}}'
