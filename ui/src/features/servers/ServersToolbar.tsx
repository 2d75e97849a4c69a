import type { Ref } from "react";
import { useTranslation } from "react-i18next";

import { OptionPicker, type PickerOption } from "../../components/OptionPicker";
import type { TextKey } from "../../i18n";
import { MANUAL_FILTER, type SortKey } from "../../lib/serverList";

const SORT_KEYS: SortKey[] = ["name", "ping", "status"];

export interface ServersToolbarProps {
  searchRef?: Ref<HTMLInputElement>;
  search: string;
  onSearch: (text: string) => void;
  group: string;
  groups: PickerOption[];
  onGroup: (group: string) => void;
  sortKey: SortKey;
  ascending: boolean;
  onSort: (key: SortKey) => void;
}

/** Search field, group filter and sort buttons. */
export function ServersToolbar({ searchRef, search, onSearch, group, groups, onGroup, sortKey, ascending, onSort }: ServersToolbarProps) {
  const { t } = useTranslation();
  return (
    <div className="toolbar">
      <input
        ref={searchRef}
        className="input"
        type="search"
        value={search}
        placeholder={t("servers.search")}
        aria-label={t("servers.search")}
        onChange={(e) => onSearch(e.target.value)}
      />
      <OptionPicker
        className="w-44"
        label={t("labels.group")}
        value={group}
        onChange={onGroup}
        options={[
          { value: "all", label: t("servers.allGroups") },
          { value: MANUAL_FILTER, label: t("servers.manual") },
          ...groups,
        ]}
      />
      <span className="sort-label">{t("servers.sort")}</span>
      {SORT_KEYS.map((key) => (
        <button key={key} type="button" className={key === sortKey ? "sort-pill active" : "sort-pill"} onClick={() => onSort(key)}>
          {t(`servers.${key}` as TextKey)}
          {key === sortKey ? (ascending ? " ↑" : " ↓") : ""}
        </button>
      ))}
    </div>
  );
}
