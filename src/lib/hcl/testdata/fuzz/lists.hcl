a = [<<EOF
x
EOF
, 1] # c
/* b */ k "q" { z = {} }
