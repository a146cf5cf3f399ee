banner = <<EOF
Welcome.
  Indented line.
EOF
section "notes" {
  text = <<EOT
one
two
EOT
}
