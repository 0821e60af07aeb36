// Drives the conformance server over stdio with the official TypeScript
// SDK's client, for the tools whose scenarios cannot pass over HTTP yet:
// those that notify while they run and those that ask the client (sampling,
// elicitation). Ends with "N passed, N failed" and exit status 0 when every
// check held.
//
//   node stdio.mjs <conformance-server>
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CreateMessageRequestSchema,
  ElicitRequestSchema,
  LoggingMessageNotificationSchema,
  ProgressNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';

const [binary] = process.argv.slice(2);
const kCallTimeoutMs = 5_000;

const client = new Client(
  { name: 'quillmar-conformance-stdio', version: '1.0.0' },
  { capabilities: { sampling: {}, elicitation: {} } },
);
const logged = [];
client.setNotificationHandler(LoggingMessageNotificationSchema, (notification) => {
  logged.push(notification.params.data);
});
// Taken as plain notifications: the client drops a progress notification
// that it reads together with the reply it precedes when it matches them to
// their request.
const progressed = [];
client.setNotificationHandler(ProgressNotificationSchema, ({ params }) => {
  progressed.push([params.progressToken, params.progress, params.total]);
});
// What the client was last asked, and what it answers to an elicitation.
let asked;
let elicitationAnswer;
client.setRequestHandler(CreateMessageRequestSchema, (request) => {
  asked = request.params;
  return {
    role: 'assistant',
    content: { type: 'text', text: 'sampled' },
    model: 'test-model',
    stopReason: 'endTurn',
  };
});
client.setRequestHandler(ElicitRequestSchema, (request) => {
  asked = request.params;
  return elicitationAnswer;
});

const call = (name, args = {}, _meta = undefined) =>
  client.callTool({ name, arguments: args, ...(_meta && { _meta }) }, undefined, { timeout: kCallTimeoutMs });
const text = (result) => result.content.map((item) => item.text).join('');

async function elicit(name, args, answer) {
  elicitationAnswer = answer;
  const result = await call(name, args);
  return { reply: text(result), properties: asked.requestedSchema.properties };
}

const checks = {
  async logging() {
    await client.setLoggingLevel('info');
    await call('test_tool_with_logging');
    assert.deepEqual(logged, ['Tool execution started', 'Tool processing data', 'Tool execution completed']);
  },
  async progress() {
    await call('test_tool_with_progress', {}, { progressToken: 'p1' });
    assert.deepEqual(progressed, [['p1', 0, 100], ['p1', 50, 100], ['p1', 100, 100]]);
  },
  async sampling() {
    const result = await call('test_sampling', { prompt: 'Say hello' });
    assert.deepEqual(asked.messages, [{ role: 'user', content: { type: 'text', text: 'Say hello' } }]);
    assert.equal(asked.maxTokens, 100);
    assert.equal(text(result), 'LLM response: sampled');
  },
  async elicitation() {
    const { reply } = await elicit('test_elicitation', { message: 'Who are you?' }, {
      action: 'accept',
      content: { username: 'testuser', email: 'test@example.com' },
    });
    assert.equal(asked.message, 'Who are you?');
    assert.deepEqual(asked.requestedSchema.required, ['username', 'email']);
    assert.equal(reply, 'User response: action=accept, content={"email":"test@example.com","username":"testuser"}');
  },
  async elicitationDefaults() {
    const { reply, properties } = await elicit('test_elicitation_sep1034_defaults', {}, { action: 'decline' });
    const defaults = Object.fromEntries(Object.entries(properties).map(([key, field]) => [key, field.default]));
    assert.deepEqual(defaults, { age: 30, name: 'John Doe', score: 95.5, status: 'active', verified: true });
    assert.equal(properties.status.enum.includes('active'), true);
    assert.equal(reply, 'Elicitation completed: action=decline, content=null');
  },
  async elicitationEnums() {
    const { properties } = await elicit('test_elicitation_sep1330_enums', {}, { action: 'cancel' });
    assert.deepEqual(properties.untitledSingle.enum, ['option1', 'option2', 'option3']);
    assert.deepEqual(properties.titledSingle.oneOf[0], { const: 'value1', title: 'First Option' });
    assert.equal(properties.legacyEnum.enumNames.length, properties.legacyEnum.enum.length);
    assert.deepEqual(properties.untitledMulti.items.enum, ['option1', 'option2', 'option3']);
    assert.deepEqual(properties.titledMulti.items.anyOf[2], { const: 'value3', title: 'Third Choice' });
  },
};

await client.connect(new StdioClientTransport({ command: binary, args: ['--stdio'], stderr: 'inherit' }));
let passed = 0;
let failed = 0;
for (const [name, check] of Object.entries(checks)) {
  try {
    await check();
    passed++;
    console.log(`ok ${name}`);
  } catch (error) {
    failed++;
    console.log(`FAILED ${name}: ${error.message}`);
  }
}
await client.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
