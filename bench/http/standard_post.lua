-- The request of post.lua as a client of the standard dialect sends it: the
-- tool by the name the dialect lists, with the file's content as well.
dofile("bench/http/post.lua")
wrk.body = '{"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"quillmar_analyze","arguments":{"filePath":"src/main.go","content":"package main"}}}'
