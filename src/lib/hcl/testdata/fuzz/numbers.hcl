section "client" {
  timeout_seconds = 0x1e
  retries = 7
  negative = -12
  ratio = 0.25
}
section "ssh_agent" {
  enable = true
  keys = ["id_ed25519", "id_rsa", "with \"quotes\" and \\ backslash"]
}
when "os == windows" {
  anything = "goes"
}
