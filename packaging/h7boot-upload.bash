# SPDX-License-Identifier: Apache-2.0
# bash completion for h7boot-upload: its commands, the options of each (from its --help),
# the boards' ports (simulated ones too) and serial ports for --port, images for write and
# verify.
_h7boot_upload() {
    local cur prev words cword
    _init_completion || return
    local commands="list info write verify read erase boot" cmd="" w
    for w in "${words[@]:1:cword-1}"; do
        [[ " $commands " == *" $w "* ]] && { cmd=$w; break; }
    done
    case $prev in
        -p | --port)
            local ports
            # The boards the uploader knows (on USB, and the simulated ones running), then
            # every serial port that may have one.
            ports=$("$1" list --ports 2>/dev/null; compgen -G '/dev/serial/by-id/*'; compgen -G '/dev/h7boot-*'; compgen -G '/dev/ttyACM*'; compgen -G '/dev/ttyUSB*')
            COMPREPLY=($(compgen -W "$ports" -- "$cur"))
            return
            ;;
        -b | --baud | --set-baud | --app-baud)
            COMPREPLY=($(compgen -W "115200 230400 460800 921600 1000000 2000000 3000000" -- "$cur"))
            return
            ;;
        --board-type | --timeout | --wait | --offset | --length | --usb-id | --window)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_parse_help "$1" "${cmd:+$cmd }--help")" -- "$cur"))
        return
    fi
    case $cmd in
        "") COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
        write | verify) _filedir '@(bin|hex|ihex|ihx|elf)' ;;
        read) _filedir ;;
    esac
}
complete -F _h7boot_upload h7boot-upload
