"""Checks deploy/kubernetes against the server binary it deploys.

    kubernetes_test.py CORE_SERVER DEPLOY_KUBERNETES_DIR

The manifests are read as Kubernetes reads them, and what they say about the
server is checked on the real binary: it is started with the Deployment's
environment (free loopback ports standing in for its two ports), then the
probe and scrape paths are fetched and an orderly stop is made with SIGTERM.
"""

import asyncio
import os
import re
import signal
import subprocess
import sys
import unittest
import urllib.request

import websockets
import yaml

from listening import free_ports, wait_until_listening

BINARY = sys.argv[1]
MANIFESTS = sys.argv[2]
APP = "app.kubernetes.io/name"


def load_manifests():
    with open(os.path.join(MANIFESTS, "kustomization.yaml")) as file:
        kustomization = yaml.safe_load(file)
    documents = {}
    for name in kustomization["resources"]:
        with open(os.path.join(MANIFESTS, name)) as file:
            for document in yaml.safe_load_all(file):
                documents[document["kind"]] = document
    return kustomization, documents


def help_defaults():
    """The settings `--help` lists, with their defaults where it gives one."""
    text = subprocess.run([BINARY, "--help"], capture_output=True, text=True, check=True).stdout
    settings = {}
    for entry in re.split(r"\n(?=  MCP_)", text)[1:]:
        default = re.search(r"\((\d+)\)\s*$", entry)
        settings[entry.split()[0]] = default.group(1) if default else None
    return settings


def mebibytes(quantity):
    units = {"Ki": 1 / 1024, "Mi": 1, "Gi": 1024}
    return float(quantity[:-2]) * units[quantity[-2:]]


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as reply:
        return reply.status, reply.read().decode()


class KubernetesManifestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kustomization, cls.documents = load_manifests()
        cls.deployment = cls.documents["Deployment"]
        cls.pod = cls.deployment["spec"]["template"]
        (cls.container,) = cls.pod["spec"]["containers"]
        cls.ports = {port["name"]: port["containerPort"] for port in cls.container["ports"]}
        cls.env = {item["name"]: item["value"] for item in cls.container["env"]}
        cls.settings = help_defaults()

    def setUp(self):
        # Other tests pick free ports at the same time: a port taken between
        # the pick and the server's bind costs another start.
        for _ in range(5):
            mcp_port, metrics_port = free_ports(2)
            self.local_ports = {"mcp": mcp_port, "metrics": metrics_port}
            environment = dict(os.environ, **self.env)
            environment["MCP_PORT"] = str(self.local_ports["mcp"])
            environment["MCP_METRICS_PORT"] = str(self.local_ports["metrics"])
            self.server = subprocess.Popen([BINARY], env=environment, stderr=subprocess.DEVNULL)
            self.addCleanup(self.server.wait)
            self.addCleanup(self.server.kill)
            if wait_until_listening(self.server.pid, lambda: self.server.poll() is not None,
                                    self.local_ports.values()):
                return
        self.fail("the server could not listen on free ports")

    def test_kustomization_lists_every_manifest(self):
        files = {name for name in os.listdir(MANIFESTS) if name.endswith(".yaml")}
        self.assertEqual(set(self.kustomization["resources"]), files - {"kustomization.yaml"})
        self.assertEqual(
            set(self.documents),
            {"Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler",
             "PodMonitor"})

    def test_ports_are_the_servers_defaults(self):
        # The manifests leave MCP_PORT and MCP_METRICS_PORT unset, or set
        # them to the container ports.
        for name, setting in (("mcp", "MCP_PORT"), ("metrics", "MCP_METRICS_PORT")):
            self.assertEqual(int(self.env.get(setting, self.settings[setting])), self.ports[name])

    def test_environment_names_only_settings_of_the_server(self):
        for name, value in self.env.items():
            self.assertIn(name, self.settings)
            self.assertIsInstance(value, str, f"{name}: Kubernetes takes only strings")
            if self.settings[name] is not None:
                self.assertRegex(value, r"^\d+$", f"{name} takes a whole number")

    def test_probes_get_a_healthy_answer(self):
        for probe in ("livenessProbe", "readinessProbe"):
            action = self.container[probe]["httpGet"]
            self.assertEqual(action["port"], "mcp")
            self.assertEqual(get(self.local_ports["mcp"], action["path"])[0], 200, probe)

    def test_scrape_settings_find_the_metrics(self):
        annotations = self.pod["metadata"]["annotations"]
        self.assertEqual(annotations["prometheus.io/scrape"], "true")
        self.assertEqual(int(annotations["prometheus.io/port"]), self.ports["metrics"])
        (endpoint,) = self.documents["PodMonitor"]["spec"]["podMetricsEndpoints"]
        self.assertEqual(endpoint["port"], "metrics")
        self.assertEqual(endpoint["path"], annotations["prometheus.io/path"])
        status, body = get(self.local_ports["metrics"], endpoint["path"])
        self.assertEqual(status, 200)
        self.assertIn("\nprocess_resident_memory_bytes ", body)

    def test_every_selector_picks_the_pods(self):
        labels = self.pod["metadata"]["labels"]
        selectors = [
            self.deployment["spec"]["selector"]["matchLabels"],
            self.documents["Service"]["spec"]["selector"],
            self.documents["PodDisruptionBudget"]["spec"]["selector"]["matchLabels"],
            self.documents["PodMonitor"]["spec"]["selector"]["matchLabels"],
        ]
        for selector in selectors:
            self.assertLessEqual(selector.items(), labels.items())
        self.assertIn(self.documents["PodMonitor"]["spec"]["jobLabel"], labels)

    def test_service_targets_the_named_ports(self):
        service_ports = self.documents["Service"]["spec"]["ports"]
        self.assertEqual({port["targetPort"] for port in service_ports}, set(self.ports))
        for port in service_ports:
            self.assertEqual(port["port"], self.ports[port["targetPort"]])

    def test_disruptions_and_scaling_keep_a_pod_serving(self):
        replicas = self.deployment["spec"]["replicas"]
        budget = self.documents["PodDisruptionBudget"]["spec"]["minAvailable"]
        autoscaler = self.documents["HorizontalPodAutoscaler"]["spec"]
        self.assertLess(budget, replicas)
        self.assertEqual(autoscaler["scaleTargetRef"]["kind"], "Deployment")
        self.assertEqual(autoscaler["scaleTargetRef"]["name"], self.deployment["metadata"]["name"])
        self.assertGreater(autoscaler["minReplicas"], budget)
        self.assertGreaterEqual(autoscaler["maxReplicas"], autoscaler["minReplicas"])

    def test_memory_limit_holds_the_buffered_input(self):
        resources = self.container["resources"]
        limit = mebibytes(resources["limits"]["memory"])
        buffered = int(self.env["MCP_MAX_BUFFERED_BYTES"]) / 2**20
        self.assertLess(buffered, int(self.settings["MCP_MAX_BUFFERED_BYTES"]) / 2**20)
        self.assertLess(mebibytes(resources["requests"]["memory"]), limit)
        self.assertLess(buffered, limit)

    def test_runs_unprivileged_on_a_read_only_root(self):
        context = self.container["securityContext"]
        self.assertTrue(context["runAsNonRoot"])
        self.assertEqual(context["runAsUser"], 65532)
        self.assertTrue(context["readOnlyRootFilesystem"])
        self.assertFalse(context["allowPrivilegeEscalation"])
        self.assertEqual(context["capabilities"]["drop"], ["ALL"])
        self.assertEqual(context["seccompProfile"]["type"], "RuntimeDefault")

    def test_sigterm_stops_in_order_within_the_pods_grace(self):
        grace = int(self.env["MCP_SHUTDOWN_GRACE"])
        self.assertGreater(grace, 0)
        self.assertGreater(self.pod["spec"]["terminationGracePeriodSeconds"], grace)

        async def closed_by_stop():
            async with websockets.connect(f"ws://127.0.0.1:{self.local_ports['mcp']}/") as ws:
                await ws.send('{"jsonrpc":"2.0","id":"1","method":"tools/list"}')
                await asyncio.wait_for(ws.recv(), 5)
                self.server.send_signal(signal.SIGTERM)
                await asyncio.wait_for(ws.wait_closed(), grace)
                return ws.close_code

        self.assertEqual(asyncio.run(closed_by_stop()), 1001)
        self.assertEqual(self.server.wait(timeout=grace), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
