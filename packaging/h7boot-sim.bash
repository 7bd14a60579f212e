# SPDX-License-Identifier: Apache-2.0
# bash completion for h7boot-sim: its options (from its --help), files and directories
# where they take them.
_h7boot_sim() {
    local cur prev words cword
    _init_completion || return
    case $prev in
        --flash | --usb-pcap | --firmware | --vcd | --app)
            _filedir
            return
            ;;
        --links)
            _filedir -d
            return
            ;;
        --time)
            COMPREPLY=($(compgen -W "real virtual fast" -- "$cur"))
            return
            ;;
        --trace)
            COMPREPLY=($(compgen -W "leds flash ports bytes" -- "$cur"))
            return
            ;;
        --unmodelled)
            COMPREPLY=($(compgen -W "fault ignore" -- "$cur"))
            return
            ;;
        --console)
            COMPREPLY=($(compgen -W "usb uart7 uart5 usart3" -- "$cur"))
            return
            ;;
    esac
    COMPREPLY=($(compgen -W "$(_parse_help "$1")" -- "$cur"))
}
complete -F _h7boot_sim h7boot-sim
