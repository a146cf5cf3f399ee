#!/usr/bin/env python3
"""Prints a stand-in scenario whose all_servers answer lists N servers."""
import json
import sys

n = int(sys.argv[1])
t = "2024-05-01T10:00:00Z"
servers = [{
    "access_address": f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}",
    "alt_names": [f"web{i}.internal"],
    "bastion": "",
    "canonical_name": f"web{i}",
    "cloud_provider": "aws",
    "deleted_at": t,
    "hostname": f"web{i}",
    "id": f"7c1d2a9e-0000-4000-8000-{i:012d}",
    "instance_details": {"_type": "aws", "account_id": "123456789012", "availability_zone": "eu-central-1a",
                         "instance_id": f"i-{i:017x}", "instance_type": "m5.large"},
    "labels": {"env": "prod", "role": "web"},
    "last_seen": t,
    "managed": True,
    "os": "Windows Server 2022",
    "os_type": "windows",
    "project_name": "web",
    "registered_at": t,
    "services": ["ssh", "rdp"],
    "kxtd_version": "1.2.3",
    "ssh_host_keys": ["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGk5c0Zc9K1dJx3pS0m1m3fQ8d3u2Yt8n0Qp1Vx2rZ7a"],
    "state": "ACTIVE",
    "team_name": "team",
} for i in range(n)]
json.dump({"team": "team", "rest_answers": [{"path": "/v1/teams/team/all_servers", "body": {"list": servers}}]},
          sys.stdout)
