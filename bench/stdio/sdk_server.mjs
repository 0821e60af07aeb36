// The official TypeScript SDK's stdio server offering the one tool the stdio
// benchmark calls, answering with the same text and resource items as ours.
// Loads the SDK installed for tests/mcp_clients.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const clients = join(dirname(fileURLToPath(import.meta.url)), '../../tests/mcp_clients/package.json');
const require = createRequire(clients);
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { McpServer } = await load('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = await load('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = await load('zod');

const server = new McpServer({ name: 'sdk-bench', version: '1.0.0' });
server.registerTool(
  'quillmar/analyze',
  { description: 'Analyze code', inputSchema: { filePath: z.string().optional() } },
  async ({ filePath }) => ({
    content: [
      { type: 'text', text: `Analysis of ${filePath}: 3 functions, 1 class, complexity 4.2` },
      {
        type: 'resource',
        resource: { uri: `quillmar://analysis/${filePath}`, mimeType: 'application/json', text: '{"functions":3}' },
      },
    ],
  }),
);
await server.connect(new StdioServerTransport());
