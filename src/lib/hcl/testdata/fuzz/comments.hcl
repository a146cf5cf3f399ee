# A configuration with every comment form.
// slash comment
/* block
   comment */
section "rdp" {
  screensize = "1920x1080" # trailing
  fullscreen = true
}

section "ssh" {
  /* inline */ save_privatekey_passwords = false
  port_forward_method = "netcat" // method
}
