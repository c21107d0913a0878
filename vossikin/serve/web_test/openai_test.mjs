// The OpenAI-compatible endpoint of `vossikin serve` through the official `openai` client:
//   node openai_test.mjs BASE_URL TOKEN
// Lists the models, then chats whole and streamed; the answer cites "Mill charter".
import { createRequire } from "node:module";
import path from "node:path";

const [baseURL, apiKey] = process.argv.slice(2);
const require = createRequire(path.join(process.env.VK_WEB_TEST_MODULES, "package.json"));
const { default: OpenAI } = await import(require.resolve("openai"));

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 60000 });
const models = [];
for await (const model of client.models.list()) models.push(model.id);
check(models.includes("kestrabel-grounded"), "models: " + models);

const messages = [
  { role: "system", content: "Answer briefly." },
  { role: "user", content: "Who granted the mill charter?" },
];
const whole = await client.chat.completions.create({ model: "kestrabel-grounded", messages });
const content = whole.choices[0].message.content;
check(content.includes("Sources: Mill charter"), "whole answer: " + content);
check(whole.choices[0].finish_reason === "stop", "finish: " + whole.choices[0].finish_reason);

const stream = await client.chat.completions.create({ model: "kestrabel-grounded", messages, stream: true });
let streamed = "", chunks = 0, finish = null;
for await (const chunk of stream) {
  chunks += 1;
  streamed += chunk.choices[0]?.delta?.content || "";
  finish = chunk.choices[0]?.finish_reason || finish;
}
check(streamed === content, "streamed answer differs: " + JSON.stringify(streamed) + " vs " + JSON.stringify(content));
check(chunks >= 3 && finish === "stop", "chunks " + chunks + ", finish " + finish);

// A wrong key is refused with 401 by the server, which the client reports as such.
const wrong = new OpenAI({ baseURL, apiKey: "not-the-token-000000", maxRetries: 0 });
try {
  await wrong.models.list();
  check(false, "a wrong token was accepted");
} catch (e) {
  check(e.status === 401, "wrong token gave " + e.status);
}
console.log("openai client test passed");
