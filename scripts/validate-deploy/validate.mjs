// Validates Kubernetes manifests offline, for scripts/validate-deploy.sh.
//
//   node validate.mjs [--self-test] --uid UID --agones-schema FILE MANIFEST.yaml...
//
// Each document is checked against a schema:
//  - Kubernetes kinds: the API schema compiled into kubernetes-models
//    (apimachinery and core groups), the PodMonitor against the Prometheus
//    operator's in @kubernetes-models/prometheus-operator;
//  - agones.dev/v1 GameServer: the CRD's openAPIV3Schema (FILE), its
//    metadata as ObjectMeta and its pod template as Kubernetes' own.
// Fields that no schema looked at are unknown fields, which the API server
// rejects under strict field validation (kubectl's default): every object
// is wrapped in a proxy that records which keys the validators read.
// Then the rules the relay's pods must keep: the probes, the drain within
// the grace period, the restricted security context, the image's user, the
// definitions from a Secret, Service ports that name container ports, and
// every proxy's bindPort declared by the pod and carried by its Service.
// --self-test then plants faults, one at a time, and checks each is found.
import fs from "node:fs";
import YAML from "yaml";
import AjvModule from "ajv";
import { runValidateFunc } from "@kubernetes-models/validate";
import { validate as validateObjectMeta } from "@kubernetes-models/apimachinery/_schemas/IoK8sApimachineryPkgApisMetaV1ObjectMeta";
import { validate as validatePodTemplateSpec } from "kubernetes-models/_schemas/IoK8sApiCoreV1PodTemplateSpec";

const args = process.argv.slice(2);
let uid = null;
let agonesSchemaPath = null;
const files = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--uid") uid = Number(args[++i]);
  else if (args[i] === "--agones-schema") agonesSchemaPath = args[++i];
  else if (args[i] !== "--self-test") files.push(args[i]);
}

// Records, per object, the keys a validator read or listed.
const seen = new WeakMap();
const proxies = new WeakMap();
function tracked(value) {
  if (value === null || typeof value !== "object") return value;
  if (proxies.has(value)) return proxies.get(value);
  const keys = new Set();
  seen.set(value, keys);
  const proxy = new Proxy(value, {
    get(target, key, receiver) {
      if (typeof key === "string") keys.add(key);
      return tracked(Reflect.get(target, key, receiver));
    },
    has(target, key) {
      if (typeof key === "string") keys.add(key);
      return Reflect.has(target, key);
    },
    ownKeys(target) {
      const all = Reflect.ownKeys(target);
      for (const key of all) if (typeof key === "string") keys.add(key);
      return all;
    },
  });
  proxies.set(value, proxy);
  return proxy;
}
// Paths of the keys of VALUE that no validator read.
function unknownFields(value, path = "") {
  if (value === null || typeof value !== "object") return [];
  const keys = seen.get(value) ?? new Set();
  const out = [];
  for (const [key, child] of Object.entries(value)) {
    const childPath = Array.isArray(value) ? `${path}[${key}]` : `${path}.${key}`;
    if (!Array.isArray(value) && !keys.has(key)) out.push(childPath);
    else out.push(...unknownFields(child, childPath));
  }
  return out;
}

const Ajv = AjvModule.default ?? AjvModule;
const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
let validateGameServer = null;
if (agonesSchemaPath) {
  validateGameServer = ajv.compile(JSON.parse(fs.readFileSync(agonesSchemaPath, "utf8")));
}

// Runs an ajv-style validate function; throws its errors as one message.
function check(fn, data, what) {
  try {
    runValidateFunc(fn, data);
  } catch (e) {
    throw new Error(`${what}: ${e.message}`);
  }
}

async function schemaCheck(doc) {
  const { apiVersion, kind } = doc;
  if (!apiVersion || !kind) throw new Error("no apiVersion or kind");
  const data = tracked(doc);
  if (apiVersion === "agones.dev/v1" && kind === "GameServer") {
    if (!validateGameServer) throw new Error("no Agones schema given");
    // The API server checks these two itself; the CRD schema leaves them out.
    void data.apiVersion, void data.kind;
    if (!validateGameServer(data)) {
      throw new Error("Agones schema: " + ajv.errorsText(validateGameServer.errors));
    }
    check(validateObjectMeta, data.metadata, "metadata");
    check(validatePodTemplateSpec, data.spec.template, "spec.template (Kubernetes PodTemplateSpec)");
    return "Agones CRD schema v1.56.0 + Kubernetes ObjectMeta, PodTemplateSpec";
  }
  let module;
  if (apiVersion.startsWith("monitoring.coreos.com/")) {
    module = await import(`@kubernetes-models/prometheus-operator/${apiVersion}/${kind}`);
  } else {
    module = await import(`kubernetes-models/${apiVersion}/${kind}`).catch(() => null);
  }
  const Model = module?.[kind];
  if (!Model) throw new Error(`no schema for ${apiVersion} ${kind}`);
  try {
    Model.prototype.validate.call(data);
  } catch (e) {
    throw new Error(`${apiVersion} ${kind}: ${e.message}`);
  }
  return apiVersion.startsWith("monitoring.coreos.com/")
    ? "Prometheus operator schema" : "Kubernetes API schema";
}

// The pod template of a workload, or null.
function podTemplate(doc) {
  if (["DaemonSet", "Deployment", "StatefulSet"].includes(doc.kind)) return doc.spec.template;
  if (doc.kind === "GameServer") return doc.spec.template;
  return null;
}

function ruleCheck(doc, template, problems) {
  const spec = template.spec;
  const podSc = spec.securityContext ?? {};
  const relays = spec.containers.filter((c) => (c.image ?? "").includes("/zelvar:"));
  if (!relays.length) return;
  for (const c of relays) {
    const sc = c.securityContext ?? {};
    const where = `${doc.kind} ${doc.metadata.name ?? doc.metadata.generateName}, container ${c.name}`;
    const fail = (what) => problems.push(`${where}: ${what}`);
    if ((sc.runAsNonRoot ?? podSc.runAsNonRoot) !== true) fail("runAsNonRoot is not true");
    const user = sc.runAsUser ?? podSc.runAsUser;
    if (uid !== null && user !== undefined && user !== uid) fail(`runAsUser ${user}, the image's user is ${uid}`);
    if (sc.allowPrivilegeEscalation !== false) fail("allowPrivilegeEscalation is not false");
    if (sc.readOnlyRootFilesystem !== true) fail("readOnlyRootFilesystem is not true");
    if (!(sc.capabilities?.drop ?? []).includes("ALL")) fail("capabilities do not drop ALL");
    if (sc.capabilities?.add?.length) fail("capabilities are added");
    if ((sc.seccompProfile ?? podSc.seccompProfile)?.type !== "RuntimeDefault") fail("seccompProfile is not RuntimeDefault");
    const ports = c.ports ?? [];
    const apiPort = ports.find((p) => p.containerPort === 8080 && (p.protocol ?? "TCP") === "TCP");
    // The probes' own port (ZELVAR_API_PROBE_PORT), when set, serves them too.
    const probePortNumber = Number((c.env ?? []).find((e) => e.name === "ZELVAR_API_PROBE_PORT")?.value ?? 0);
    const probePort = probePortNumber && ports.find((p) => p.containerPort === probePortNumber);
    const onPort = (port, number, declared) => number && (port === number || (declared && port === declared.name));
    for (const [probe, path] of [["livenessProbe", "/live"], ["readinessProbe", "/ready"]]) {
      const get = c[probe]?.httpGet;
      if (get?.path !== path) { fail(`${probe} is not GET ${path}`); continue; }
      if (!onPort(get.port, 8080, apiPort) && !onPort(get.port, probePortNumber, probePort)) {
        fail(`${probe} is not on the API port 8080${probePortNumber ? " or the probe port " + probePortNumber : ""}`);
      }
    }
    const drain = Number((c.env ?? []).find((e) => e.name === "ZELVAR_DRAIN_SECONDS")?.value ?? 0);
    if (!(drain > 0)) fail("no ZELVAR_DRAIN_SECONDS: SIGTERM would end every session at once");
    const grace = spec.terminationGracePeriodSeconds ?? 30;
    if (!(grace > drain)) fail(`terminationGracePeriodSeconds ${grace} does not outlast the drain of ${drain} s`);
    const definitions = (c.volumeMounts ?? []).find((m) => m.mountPath === "/etc/zelvar/config");
    const volume = definitions && (spec.volumes ?? []).find((v) => v.name === definitions.name);
    if (!volume?.secret) fail("the definitions (/etc/zelvar/config) are not a Secret");
    if (definitions && definitions.readOnly !== true) fail("the definitions are not mounted read-only");
    const tokenFile = (c.env ?? []).find((e) => e.name === "ZELVAR_API_TOKEN_FILE")?.value;
    if (!tokenFile) fail("no ZELVAR_API_TOKEN_FILE: the API would take requests without a token");
    else {
      const mount = (c.volumeMounts ?? []).find((m) => tokenFile.startsWith(m.mountPath + "/"));
      const volume = mount && (spec.volumes ?? []).find((v) => v.name === mount.name);
      if (!volume?.secret) fail(`the API token ${tokenFile} is not in a Secret`);
    }
    const argv = c.args ?? [];
    const watch = argv.indexOf("--watchfile");
    if (watch >= 0) {
      const file = argv[watch + 1];
      const mounted = (c.volumeMounts ?? []).some((m) => file.startsWith(m.mountPath + "/"));
      if (!mounted) fail(`the watch file ${file} is on no mount`);
    }
  }
}

// Services must name ports that the pods they select declare.
function serviceCheck(services, workloads, problems) {
  for (const svc of services) {
    const selector = svc.spec.selector ?? {};
    const pods = workloads.filter((t) =>
      Object.entries(selector).every(([k, v]) => (t.metadata?.labels ?? {})[k] === v));
    if (!pods.length) { problems.push(`Service ${svc.metadata.name}: selects no pod here`); continue; }
    const ports = pods.flatMap((t) => t.spec.containers.flatMap((c) => c.ports ?? []));
    for (const p of svc.spec.ports) {
      const target = p.targetPort ?? p.port;
      const match = ports.find((cp) => (cp.name === target || cp.containerPort === target) &&
        (cp.protocol ?? "TCP") === (p.protocol ?? "TCP"));
      if (!match) problems.push(`Service ${svc.metadata.name}: port ${p.name ?? p.port} targets ${target}/${p.protocol ?? "TCP"}, which no selected container declares`);
    }
  }
}

// Every relay's pods must be selected by a NetworkPolicy that lets only
// named peers reach the API port (8080/TCP).
function networkPolicyCheck(workloads, policies, problems) {
  for (const { doc, template } of workloads) {
    if (!template.spec.containers.some((c) => (c.image ?? "").includes("/zelvar:"))) continue;
    const labels = template.metadata?.labels ?? {};
    const selecting = policies.filter((np) =>
      Object.entries(np.spec.podSelector?.matchLabels ?? {}).every(([k, v]) => labels[k] === v) &&
      (np.spec.policyTypes ?? ["Ingress"]).includes("Ingress"));
    const where = `${doc.kind} ${doc.metadata.name ?? doc.metadata.generateName}`;
    if (!selecting.length) { problems.push(`${where}: no NetworkPolicy selects its pods, the API is open to every pod`); continue; }
    const apiOpen = selecting.some((np) => (np.spec.ingress ?? []).some((rule) =>
      !(rule.from ?? []).length && (!(rule.ports ?? []).length ||
        rule.ports.some((p) => p.port === 8080 && (p.protocol ?? "TCP") === "TCP"))));
    if (apiOpen) problems.push(`${where}: a NetworkPolicy lets every peer reach the API port 8080`);
  }
}

// Every proxy in the definitions Secret must have its bindPort declared: as
// a UDP port of the relay container, in the GameServer's ports, and in the
// Services that select the pod.
function definitionsCheck(workloads, secrets, services, problems) {
  for (const { doc, template } of workloads) {
    for (const c of template.spec.containers.filter((x) => (x.image ?? "").includes("/zelvar:"))) {
      const mount = (c.volumeMounts ?? []).find((m) => m.mountPath === "/etc/zelvar/config");
      const volume = mount && (template.spec.volumes ?? []).find((v) => v.name === mount.name);
      const secret = volume?.secret && secrets.get(volume.secret.secretName);
      if (!secret) continue;
      const where = `${doc.kind} ${doc.metadata.name ?? doc.metadata.generateName}`;
      const ports = [];
      for (const [key, text] of Object.entries(secret.stringData ?? {})) {
        try {
          for (const p of JSON.parse(text).proxyConfigs ?? []) ports.push(p.bindPort);
        } catch (e) {
          problems.push(`Secret ${secret.metadata.name}: ${key} is not JSON: ${e.message}`);
        }
      }
      const declared = doc.kind === "GameServer"
        ? (doc.spec.ports ?? []).filter((p) => (p.container ?? doc.spec.container) === c.name)
          .map((p) => ({ containerPort: p.containerPort, protocol: p.protocol ?? "UDP" }))
        : (c.ports ?? []);
      const selecting = services.filter((svc) => Object.entries(svc.spec.selector ?? {})
        .every(([k, v]) => (template.metadata?.labels ?? {})[k] === v));
      for (const port of ports) {
        const cp = declared.find((p) => p.containerPort === port && (p.protocol ?? "TCP") === "UDP");
        if (!cp) { problems.push(`${where}: bindPort ${port} of Secret ${secret.metadata.name} is no UDP port of ${c.name}`); continue; }
        for (const svc of selecting.filter((x) => x.spec.clusterIP !== "None")) {
          if (!svc.spec.ports.some((sp) => sp.targetPort === port || (cp.name && sp.targetPort === cp.name))) {
            problems.push(`Service ${svc.metadata.name}: no port for bindPort ${port} of Secret ${secret.metadata.name}`);
          }
        }
      }
    }
  }
}

// Checks parsed documents ({file, doc}); returns the problems found.
async function validateAll(entries, log) {
  const problems = [];
  const services = [];
  const templates = [];
  const workloads = [];
  const secrets = new Map();
  const policies = [];
  for (const { file, doc } of entries) {
    const name = `${file}: ${doc.kind} ${doc.metadata?.name ?? doc.metadata?.generateName}`;
    try {
      const against = await schemaCheck(doc);
      const unknown = unknownFields(doc);
      if (unknown.length) problems.push(`${name}: unknown fields ${unknown.join(", ")}`);
      else log(`ok   ${name} (${against})`);
    } catch (e) {
      problems.push(`${name}: ${e.message}`);
      continue;
    }
    if (doc.kind === "Service") services.push(doc);
    if (doc.kind === "Secret") secrets.set(doc.metadata.name, doc);
    if (doc.kind === "NetworkPolicy") policies.push(doc);
    const template = podTemplate(doc);
    if (template) {
      templates.push(template);
      workloads.push({ doc, template });
      ruleCheck(doc, template, problems);
    }
  }
  serviceCheck(services, templates, problems);
  definitionsCheck(workloads, secrets, services, problems);
  networkPolicyCheck(workloads, policies, problems);
  return problems;
}

// Faults each of which the validation must report: a mutation of the
// manifests and a text the problem holds.
const containerOf = (kind) => (docs) => docs.find((d) => d.kind === kind).spec.template.spec.containers[0];
const podOf = (kind) => (docs) => docs.find((d) => d.kind === kind).spec.template.spec;
const faults = [
  ["unknown field in a container", (d) => { containerOf("DaemonSet")(d).readinessProbes = {}; }, "unknown fields"],
  ["unknown field in a GameServer's spec", (d) => { d.find((x) => x.kind === "GameServer").spec.portz = []; }, "unknown fields"],
  ["unknown field in a GameServer's pod", (d) => { containerOf("GameServer")(d).securityContxt = {}; }, "unknown fields"],
  ["unknown field in a PodMonitor", (d) => { d.find((x) => x.kind === "PodMonitor").spec.podMetricsEndpoint = []; }, "unknown fields"],
  ["wrong type", (d) => { podOf("DaemonSet")(d).hostNetwork = "yes"; }, "must be boolean"],
  ["value outside an Agones enum", (d) => { d.find((x) => x.kind === "GameServer").spec.ports[0].protocol = "UDX"; }, "Agones schema"],
  ["value outside a Kubernetes enum", (d) => { containerOf("DaemonSet")(d).ports[0].protocol = "UDX"; }, "allowed values"],
  ["drain not within the grace period", (d) => { podOf("DaemonSet")(d).terminationGracePeriodSeconds = 30; }, "does not outlast"],
  ["no drain", (d) => { containerOf("GameServer")(d).env = []; }, "no ZELVAR_DRAIN_SECONDS"],
  ["capabilities kept", (d) => { delete containerOf("DaemonSet")(d).securityContext.capabilities; }, "drop ALL"],
  ["writable root", (d) => { containerOf("GameServer")(d).securityContext.readOnlyRootFilesystem = false; }, "readOnlyRootFilesystem"],
  ["liveness on /healthcheck", (d) => { containerOf("DaemonSet")(d).livenessProbe.httpGet.path = "/healthcheck"; }, "livenessProbe is not GET /live"],
  ["another user than the image's", (d) => { podOf("DaemonSet")(d).securityContext.runAsUser = 1000; }, "the image's user"],
  ["definitions from a ConfigMap", (d) => { podOf("DaemonSet")(d).volumes[0] = { name: "definitions", configMap: { name: "x" } }; }, "not a Secret"],
  ["liveness on an undeclared port", (d) => { containerOf("DaemonSet")(d).livenessProbe.httpGet.port = 8081; }, "livenessProbe is not on the API port"],
  ["no API token", (d) => { const c = containerOf("GameServer")(d); c.env = c.env.filter((e) => e.name !== "ZELVAR_API_TOKEN_FILE"); }, "no ZELVAR_API_TOKEN_FILE"],
  ["API token outside a Secret", (d) => { const v = podOf("DaemonSet")(d).volumes.find((x) => x.name === "api-token"); delete v.secret; v.emptyDir = {}; }, "is not in a Secret"],
  ["a GameServer without a network policy", (d) => { d.find((x) => x.kind === "NetworkPolicy" && x.metadata.name === "room").spec.podSelector.matchLabels = { "app.kubernetes.io/name": "other" }; }, "no NetworkPolicy selects"],
  ["the API port open to all", (d) => { d.find((x) => x.kind === "NetworkPolicy" && x.metadata.name === "zelvar").spec.ingress[1].from = []; }, "lets every peer reach the API port"],
  ["watch file on no mount", (d) => { containerOf("GameServer")(d).volumeMounts.pop(); }, "on no mount"],
  ["a proxy the Service does not carry", (d) => {
    const secret = d.find((x) => x.kind === "Secret" && x.metadata.name === "zelvar-definitions");
    const defs = JSON.parse(secret.stringData["game-eu.json"]);
    defs.proxyConfigs.push({ ...defs.proxyConfigs[0], name: "game-us", bindPort: 7002 });
    secret.stringData["game-us.json"] = JSON.stringify(defs);
    containerOf("DaemonSet")(d).ports.push({ name: "game-us", containerPort: 7002, protocol: "UDP" });
  }, "no port for bindPort 7002"],
  ["a proxy the GameServer does not expose", (d) => { d.find((x) => x.kind === "GameServer").spec.ports[0].containerPort = 7005; }, "bindPort 7000 of Secret zelvar-room-definitions is no UDP port"],
  ["Service port no pod declares", (d) => { d.find((x) => x.kind === "Service").spec.ports[0].targetPort = "game-us"; }, "no selected container declares"],
];

const selfTest = args.includes("--self-test");
const entries = [];
const parseProblems = [];
for (const file of files) {
  for (const parsed of YAML.parseAllDocuments(fs.readFileSync(file, "utf8"))) {
    if (parsed.errors.length) { parseProblems.push(`${file}: ${parsed.errors.join("; ")}`); continue; }
    const doc = parsed.toJSON();
    if (doc !== null) entries.push({ file, doc });
  }
}
const problems = parseProblems.concat(await validateAll(entries, console.log));
for (const p of problems) console.log(`FAIL ${p}`);
console.log(`validate-deploy: ${entries.length} documents, ${problems.length} problems`);
let missed = 0;
if (selfTest && !problems.length) {
  for (const [what, mutate, expected] of faults) {
    const copies = entries.map(({ file, doc }) => ({ file, doc: structuredClone(doc) }));
    mutate(copies.map((e) => e.doc));
    const found = await validateAll(copies, () => {});
    if (found.some((p) => p.includes(expected))) {
      console.log(`ok   fault reported: ${what}`);
    } else {
      missed++;
      console.log(`FAIL fault not reported: ${what} (expected "${expected}"; got ${JSON.stringify(found)})`);
    }
  }
  console.log(`validate-deploy: ${faults.length - missed} of ${faults.length} planted faults reported`);
}
process.exit(problems.length || missed ? 1 : 0);
