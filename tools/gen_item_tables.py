#!/usr/bin/env python3
"""Generates the constant item and action tables of mod/items/catalogue (the item class names are
also what the simulated game registers), and the simulated game's montage of every ambient action
of that catalogue (sim/content/generated_ambient_assets.cpp).

    tools/gen_item_tables.py            rewrites the generated sources
    tools/gen_item_tables.py --check    exits 1 when a generated source is not current

The lists below are the game content the tables are built from. Values marked CHOSEN are not
fixed by the game data we have (float timings, transforms, montage paths of ambient actions,
capitalisation of class-name words): they are this table's own choice and can be replaced here.
"""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT_DIR = ROOT / "mod" / "items" / "catalogue"


def split(text):
    return text.split()


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h or 1


def item_id(key):
    return fnv1a(key.encode("ascii"))


def path_hash(path):
    return fnv1a(path.lower().encode("utf-16-le"))


CATALOGUE_KEYS = split('''
    itfo_apple dmb_armor_m itai_box itai_boxmidhigh itai_brushwood itai_foodbag
    itai_orebag itai_plank itam_arrow itam_bolt itar_rune_balllightning itar_rune_breathofdeath
    itar_rune_chainlightning itar_rune_charm itar_rune_control itar_rune_deathtotheundead itar_rune_fireball itar_rune_firebolt
    itar_rune_fistofwind itar_rune_heal itar_rune_iceblock itar_rune_icebolt itar_rune_icewave itar_rune_light
    itar_rune_pyrokinesis itar_rune_sleep itar_rune_stormfist itar_rune_stormoffire itar_rune_telekinesis itar_rune_teleporttomagiciansoffire
    itar_rune_teleporttomagiciansofwater itar_rune_teleporttonecromancer itar_rune_teleporttosunkentower itar_rune_teleporttoswampcamp itar_rune_urizielwaveofdeath itar_scroll_balllightning
    itar_scroll_chainlightning itar_scroll_charm itar_scroll_control itar_scroll_deathtotheundead itar_scroll_fear itar_scroll_fireball
    itar_scroll_firebolt itar_scroll_firerain itar_scroll_fistofwind itar_scroll_heal itar_scroll_iceblock itar_scroll_icebolt
    itar_scroll_icewave itar_scroll_innospray itar_scroll_light itar_scroll_pyrokinesis itar_scroll_shrink itar_scroll_sleep
    itar_scroll_stormfist itar_scroll_stormoffire itar_scroll_summonarmyofdarkness itar_scroll_summondemon itar_scroll_summongolem itar_scroll_summonskeletons
    itar_scroll_telekinesis itar_scroll_transformbiter itar_scroll_transformbloodfly itar_scroll_transformbloodhound itar_scroll_transformfirelizard itar_scroll_transformharpy
    itar_scroll_transformlizard itar_scroll_transformlurker itar_scroll_transformmeatbug itar_scroll_transformminecrawler itar_scroll_transformmolerat itar_scroll_transformorcdog
    itar_scroll_transformrazor itar_scroll_transformscavenger itar_scroll_transformshadowbeast itar_scroll_transformsnapper itar_scroll_transformswampshark itar_scroll_transformwolf
    itat_amulet_brotherhood itat_amulet_dexterity_01 itat_amulet_dexterity_02 itat_amulet_enlight itat_amulet_fire itat_amulet_innos
    itat_amulet_life itat_amulet_magic_01 itat_amulet_magic_02 itat_amulet_magicfire itat_amulet_neks itat_amulet_orc
    itat_amulet_power itat_amulet_projectile itat_amulet_protection itat_amulet_ranged itat_amulet_strong_01 itat_amulet_strong_02
    itat_amulet_ulu_talisman itat_amulet_water itat_amulet_weapon itat_biter_01 itat_biter_02 itat_biter_03
    itat_bloodfly_01 itat_bloodfly_02 itat_bloodfly_03 itat_bloodhound_01 itat_bloodhound_02 itat_crawler_01
    itat_crawler_02 itat_crawlerqueen itat_damlurker_01 itat_firegolem_01 itat_firegolem_02 itat_firelizard_01
    itat_firelizard_02 itat_firelizard_03 itat_firelizard_04 itat_firelizard_05 itat_harpy_01 itat_harpy_02
    itat_icegolem_01 itat_icegolem_02 itat_lizard_01 itat_lizard_02 itat_lizard_03 itat_lurker_01
    itat_lurker_02 itat_lurker_03 itat_meatbug_01 itat_minecrawlerqueen_01 itat_orcdog_01 itat_orcdog_02
    itat_razor_01 itat_razor_02 itat_ring_enlight itat_ring_fire_01 itat_ring_fire_02 itat_ring_life_01
    itat_ring_life_02 itat_ring_magic_01 itat_ring_magic_02 itat_ring_magic_03 itat_ring_magicfire_01 itat_ring_magicfire_02
    itat_ring_mordrag itat_ring_power itat_ring_projectile_01 itat_ring_projectile_02 itat_ring_ranged_01 itat_ring_ranged_02
    itat_ring_scatty itat_ring_skill_01 itat_ring_skill_02 itat_ring_strong_01 itat_ring_strong_02 itat_ring_total_01
    itat_ring_total_02 itat_ring_weapon_01 itat_ring_weapon_02 itat_scavenger_01 itat_scavenger_02 itat_shadow_01
    itat_shadow_02 itat_shadow_03 itat_shadow_04 itat_shadow_05 itat_shadow_06 itat_snapper_01
    itat_snapper_02 itat_stonegolem_01 itat_stonegolem_02 itat_swampshark_01 itat_swampshark_02 itat_swampshark_03
    itat_swampshark_04 itat_teeth_01 itat_troll_01 itat_troll_02 itat_troll_03 itat_wolf_01
    itat_wolf_02 itfo_cabbage itfo_carrot itfo_cheese itfo_crawlersoup itfo_dragonsbreathstew
    itfo_grilledscavenger itfo_lemon itfo_loaf itfo_meatbugragout itfo_meatbugsauteed itfo_mushroomstew
    itfo_mutton_01 itfo_mutton_02 itfo_muttonraw itfo_onion itfo_ottostew itfo_pear
    itfo_plants_berrys_01 itfo_plants_bloodwood_01 itfo_plants_coral itfo_plants_darkshade itfo_plants_dewleaf itfo_plants_duskbell
    itfo_plants_flameberry_01 itfo_plants_herb_01 itfo_plants_herb_02 itfo_plants_herb_03 itfo_plants_lobelia itfo_plants_mistcap
    itfo_plants_mountainmoss_01 itfo_plants_mountainmoss_02 itfo_plants_mushroom_01 itfo_plants_mushroom_02 itfo_plants_nightshadow_01 itfo_plants_nightshadow_02
    itfo_plants_orcherb_01 itfo_plants_orcherb_02 itfo_plants_orcspore itfo_plants_ravenherb_01 itfo_plants_ravenherb_02 itfo_plants_seraphis_01
    itfo_plants_siren itfo_plants_stoneroot_01 itfo_plants_stoneroot_02 itfo_plants_trollbane itfo_plants_velayis_01 itfo_plants_widow
    itfo_potato itfo_potion_beer itfo_potion_booze itfo_potion_dex_01 itfo_potion_dex_02 itfo_potion_dex_03
    itfo_potion_haste_01 itfo_potion_haste_02 itfo_potion_haste_03 itfo_potion_health_01 itfo_potion_health_02 itfo_potion_health_03
    itfo_potion_health_perma_01 itfo_potion_health_perma_02 itfo_potion_health_perma_03 itfo_potion_health_quick itfo_potion_mana_01 itfo_potion_mana_02
    itfo_potion_mana_03 itfo_potion_mana_perma_01 itfo_potion_mana_perma_02 itfo_potion_mana_perma_03 itfo_potion_master_01 itfo_potion_master_02
    itfo_potion_orcmedicine itfo_potion_strength_01 itfo_potion_strength_02 itfo_potion_strength_03 itfo_potion_strongbeer itfo_potion_strongbeer_magic_ee
    itfo_potion_water_01 itfo_potion_wine itfo_rice itfo_sausage itfo_seaforestbrew itfo_soup
    itfo_syrarecipe itfo_whitemeat itfo_wineberrys_01 itke_abandonedgallery_01 itke_abandonedmine_01 itke_banditcell
    itke_berg_01 itke_captainship itke_cavalorn_01 itke_cellarcages_01 itke_dungeonkey itke_firemagesroom
    itke_fiskstorage itke_focus_04 itke_focus_05 itke_freemine itke_gomez_01 itke_gomezcastlemaster
    itke_kalom_01 itke_leedoor itke_lockpick itke_lootcage_01 itke_merchantcellardoor itke_om_02
    itke_om_03 itke_orcgraveyard itke_orcgraveyardpiece_01 itke_orcgraveyardpiece_02 itke_quentin_01 itke_raventower
    itke_ricelord_01 itke_smith_01 itke_storage_01 itke_sunkentower itke_taverndoor itke_tower_01
    itmi_alchemy_alcohol_01 itmi_alchemy_flask itmi_alchemy_moleratlubric_01 itmi_alchemy_quicksilver_01 itmi_alchemy_salt_01 itmi_alchemy_sulphur_01
    itmi_alchemy_syranoil_01 itmi_candle_01 itmi_coop itmi_hammer itmi_inscription_parchment itmi_joint_01
    itmi_joint_02 itmi_joint_03 itmi_judgehat itmi_lute itmi_oldcoin_01 itmi_orenugget
    itmi_plants_swampherb_01 itmi_smith_gold itmi_smith_iron itmi_smith_ironwood itmi_smith_leatherstraps itmi_smith_oak
    itmi_smith_obsidian itmi_smith_petrifiedwood itmi_smith_ruby itmi_smith_steel itmi_smith_swordblade itmi_smith_swordbladehot
    itmi_smith_swordraw itmi_smith_swordrawhot itmi_smith_willow itmi_specialjoint itmi_stomper itmi_stuff_alarmhorn
    itmi_stuff_amphore_01 itmi_stuff_barbknife_01 itmi_stuff_brush itmi_stuff_candlestick_01 itmi_stuff_cup_01 itmi_stuff_cup_02
    itmi_stuff_gearwheel_01 itmi_stuff_idologront_01 itmi_stuff_idolsleeper_01 itmi_stuff_mug_01 itmi_stuff_pan_01 itmi_stuff_pipe_01
    itmi_stuff_plate_01 itmi_stuff_silverware_01 itmi_urizielgem_01 itmi_urizielgem_02 itmi_urizielgem_03 itmi_urizielgem_04
    itmi_urizielgem_05 itmi_wedel itms_ashes itms_axe_bran itms_book_innos itms_book_watermages
    itms_demonprank itms_draxhunterknife itms_explosionbarrel itms_explosionscroll itms_focus_01 itms_focus_02
    itms_focus_03 itms_focus_04 itms_focus_05 itms_glossary itms_lightbringer itms_remedy
    itms_scavengerwhistle itms_scroll_abandonedguy itms_scroll_inextremo itms_scroll_loveinterest itms_scroll_loveinterest_2 itms_scroll_lovestorywomen
    itms_scroll_oldrecipe itms_scroll_painterscave itms_scroll_serialkiller itms_scroll_syrarecipe itms_scroll_toymaker itms_scroll_weapondesign
    itms_scroll_womensrevenge itms_spellblade itms_stonesketch itms_sunkentowerstone_01 itms_sunkentowerstone_02 itms_timeblade
    itms_toymaker_000 itms_toymaker_001 itms_toymaker_005 itms_toymaker_007 itms_toymaker_009 itms_toymaker_013
    itms_uriziel itms_winch itms_worldsplitter itmw_1h_axe_01 itmw_1h_axe_02 itmw_1h_axe_03
    itmw_1h_axe_cord itmw_1h_axe_hatchet_01 itmw_1h_axe_lares itmw_1h_axe_old_01 itmw_1h_axe_sickle_01 itmw_1h_axe_silas
    itmw_1h_mace_01 itmw_1h_mace_02 itmw_1h_mace_03 itmw_1h_mace_04 itmw_1h_mace_club_01 itmw_1h_mace_fortuno
    itmw_1h_mace_lester itmw_1h_mace_light_01 itmw_1h_mace_nailmace_01 itmw_1h_mace_namib itmw_1h_mace_orun itmw_1h_mace_poker_01
    itmw_1h_mace_sledgehammer_01 itmw_1h_mace_war_01 itmw_1h_mace_war_02 itmw_1h_mace_war_03 itmw_1h_mace_warhammer_01 itmw_1h_mace_warhammer_02
    itmw_1h_mace_warhammer_03 itmw_1h_sword_01 itmw_1h_sword_02 itmw_1h_sword_03 itmw_1h_sword_04 itmw_1h_sword_05
    itmw_1h_sword_arto itmw_1h_sword_bastard_01 itmw_1h_sword_bastard_02 itmw_1h_sword_bastard_03 itmw_1h_sword_bastard_04 itmw_1h_sword_broad_01
    itmw_1h_sword_broad_02 itmw_1h_sword_broad_03 itmw_1h_sword_broad_04 itmw_1h_sword_lightguard_01 itmw_1h_sword_long_01 itmw_1h_sword_long_02
    itmw_1h_sword_long_03 itmw_1h_sword_long_04 itmw_1h_sword_long_05 itmw_1h_sword_old_01 itmw_1h_sword_old_02 itmw_1h_sword_paw
    itmw_1h_sword_raven itmw_1h_sword_scar itmw_1h_sword_scythe_01 itmw_1h_sword_short_01 itmw_1h_sword_short_02 itmw_1h_sword_short_03
    itmw_1h_sword_short_04 itmw_1h_sword_short_05 itmw_1h_sword_whistler itmw_2h_axe_gorn itmw_2h_axe_heavy_01 itmw_2h_axe_heavy_02
    itmw_2h_axe_heavy_03 itmw_2h_axe_heavy_04 itmw_2h_axe_lee itmw_2h_axe_light_01 itmw_2h_axe_light_02 itmw_2h_axe_light_03
    itmw_2h_axe_old_01 itmw_2h_axe_old_02 itmw_2h_axe_old_03 itmw_2h_axe_orc_01 itmw_2h_axe_orc_01_vorc itmw_2h_axe_orc_02
    itmw_2h_axe_orc_02_vorc itmw_2h_axe_orc_03 itmw_2h_axe_orc_03_vorc itmw_2h_axe_orc_04 itmw_2h_axe_orc_04_vorc itmw_2h_axe_orik
    itmw_2h_axe_pickaxe itmw_2h_axe_torlof itmw_2h_mace_orc_01 itmw_2h_mace_orc_01_vorc itmw_2h_scepter_skeletonmage itmw_2h_staff_02
    itmw_2h_staff_orc itmw_2h_staff_orc_vorc itmw_2h_staff_scepter itmw_2h_staff_ulumulu itmw_2h_staff_unorc itmw_2h_staff_unorc_gvarushat_vorc
    itmw_2h_staff_unorc_vhashor_vorc itmw_2h_staff_unorc_vkasorg_vorc itmw_2h_staff_unorc_vorc itmw_2h_staff_unorc_vruuushk_vorc itmw_2h_staff_unorc_vunhilqt_vorc itmw_2h_sword_01
    itmw_2h_sword_02 itmw_2h_sword_03 itmw_2h_sword_beliar itmw_2h_sword_heavy_01 itmw_2h_sword_heavy_02 itmw_2h_sword_heavy_03
    itmw_2h_sword_heavy_04 itmw_2h_sword_innos itmw_2h_sword_light_01 itmw_2h_sword_light_02 itmw_2h_sword_light_03 itmw_2h_sword_light_04
    itmw_2h_sword_light_05 itmw_2h_sword_old_01 itmw_2h_sword_orc_01 itmw_2h_sword_orc_01_vorc itmw_2h_sword_thorus itmw_2h_sword_uriziel_01
    itmw_2h_sword_uriziel_02 itmw_2h_sword_uriziel_03 itmw_2h_sword_wind itrw_bow_diego itrw_bow_long_01 itrw_bow_long_02
    itrw_bow_long_03 itrw_bow_long_04 itrw_bow_long_05 itrw_bow_long_06 itrw_bow_long_07 itrw_bow_long_08
    itrw_bow_long_09 itrw_bow_long_10 itrw_bow_long_11 itrw_bow_long_12 itrw_bow_small_01 itrw_bow_small_02
    itrw_bow_small_03 itrw_bow_small_04 itrw_bow_small_05 itrw_bow_war_01 itrw_bow_war_02 itrw_bow_war_03
    itrw_bow_war_04 itrw_bow_war_05 itrw_bow_wolf itrw_crossbow_01 itrw_crossbow_02 itrw_crossbow_03
    itrw_crossbow_04 itwr_book_arcanum itwr_book_artfighting itwr_book_astronomy itwr_book_battle_varant_01 itwr_book_battle_varant_02
    itwr_book_bestiary_01 itwr_book_bestiary_02 itwr_book_bestiary_03 itwr_book_bestiary_04 itwr_book_bestiary_05 itwr_book_bloodfly_01
    itwr_book_chromanin_01 itwr_book_chromanin_02 itwr_book_chromanin_03 itwr_book_chromanin_04 itwr_book_chromanin_05 itwr_book_chromanin_06
    itwr_book_circle_00 itwr_book_circle_01 itwr_book_circle_02 itwr_book_circle_03 itwr_book_circle_04 itwr_book_circle_05
    itwr_book_circle_06 itwr_book_demon itwr_book_firelizards itwr_book_firemages itwr_book_focus itwr_book_gods_01
    itwr_book_gods_02 itwr_book_gods_03 itwr_book_godsgift itwr_book_golem_01 itwr_book_golem_02 itwr_book_hunt
    itwr_book_lyric itwr_book_magicore itwr_book_powerfulart itwr_book_recipes_01 itwr_book_recipes_02 itwr_book_secrets
    itwr_book_slave itwr_book_troll itwr_book_true_power itwr_book_zombie itwr_map_cliff itwr_map_focus
    itwr_map_lighthouse itwr_map_newcamp itwr_map_oldcamp itwr_map_oldmine itwr_map_oldminesc itwr_map_orc
    itwr_map_swampcamp itwr_map_temple itwr_map_world itwr_map_worldcomplete itwr_scroll_1h_axe_01 itwr_scroll_1h_axe_02
    itwr_scroll_1h_mace_02 itwr_scroll_1h_mace_03 itwr_scroll_1h_mace_04 itwr_scroll_1h_mace_light_01 itwr_scroll_1h_mace_war_01 itwr_scroll_1h_mace_war_02
    itwr_scroll_1h_mace_war_03 itwr_scroll_1h_sword_02 itwr_scroll_1h_sword_bastard_02 itwr_scroll_1h_sword_broad_01 itwr_scroll_1h_sword_broad_02 itwr_scroll_1h_sword_long_01
    itwr_scroll_1h_sword_short_02 itwr_scroll_1h_sword_short_04 itwr_scroll_1h_sword_short_05 itwr_scroll_2h_axe_heavy_02 itwr_scroll_2h_axe_light_02 itwr_scroll_2h_axe_old_02
    itwr_scroll_2h_sword_01 itwr_scroll_2h_sword_heavy_01 itwr_scroll_2h_sword_light_02 itwr_scroll_2h_sword_light_03 itwr_scroll_abandonminesketch itwr_scroll_balllightning
    itwr_scroll_bran_01 itwr_scroll_certificate itwr_scroll_crawlersoup itwr_scroll_cronos itwr_scroll_dragonsbreathstew itwr_scroll_dreamuniverse
    itwr_scroll_dreamworld itwr_scroll_firebolt itwr_scroll_firerain itwr_scroll_fistofwind itwr_scroll_heal itwr_scroll_icebolt
    itwr_scroll_icewave itwr_scroll_jacko_01 itwr_scroll_kalom itwr_scroll_letter_01 itwr_scroll_letter_02 itwr_scroll_list
    itwr_scroll_listnc itwr_scroll_meatbugsauteed itwr_scroll_milten itwr_scroll_mushroomstew itwr_scroll_mysteriousnote itwr_scroll_potion_health_02
    itwr_scroll_potion_health_03 itwr_scroll_potion_health_perma_03 itwr_scroll_potion_mana_02 itwr_scroll_potion_mana_03 itwr_scroll_potion_mana_perma_03 itwr_scroll_potion_master_01
    itwr_scroll_potion_master_02 itwr_scroll_pyrokinesis itwr_scroll_seaforestbrew itwr_scroll_sketch itwr_scroll_soup itwr_scroll_stormfist
    itwr_scroll_stormoffire itwr_scroll_syranote itwr_scroll_telekinesis itwr_scroll_transformbiter itwr_scroll_transformbloodfly itwr_scroll_transformbloodhound
    itwr_scroll_transformharpy itwr_scroll_transformlizard itwr_scroll_transformlurker itwr_scroll_transformminecrawler itwr_scroll_transformorcdog itwr_scroll_transformrazor
    itwr_scroll_transformshadowbeast itwr_scroll_transformsnapper itwr_scroll_transformswampshark
''')
MELEE_KEYS = split('''
    1h_axe_01 1h_axe_02 1h_axe_03 1h_axe_bran 1h_axe_cord 1h_axe_hatchet_01
    1h_axe_lares 1h_axe_old_01 1h_axe_sickle_01 1h_axe_silas 1h_mace_01 1h_mace_02
    1h_mace_03 1h_mace_04 1h_mace_club_01 1h_mace_fortuno 1h_mace_lester 1h_mace_light_01
    1h_mace_nailmace_01 1h_mace_namib 1h_mace_orun 1h_mace_poker_01 1h_mace_sledgehammer_01 1h_mace_war_01
    1h_mace_war_02 1h_mace_war_03 1h_mace_warhammer_01 1h_mace_warhammer_02 1h_mace_warhammer_03 1h_sword_01
    1h_sword_02 1h_sword_03 1h_sword_04 1h_sword_05 1h_sword_05_darrion 1h_sword_arto
    1h_sword_bastard_01 1h_sword_bastard_02 1h_sword_bastard_03 1h_sword_bastard_04 1h_sword_broad_01 1h_sword_broad_02
    1h_sword_broad_03 1h_sword_broad_04 1h_sword_kalom 1h_sword_lightguard_01 1h_sword_long_01 1h_sword_long_02
    1h_sword_long_03 1h_sword_long_04 1h_sword_long_05 1h_sword_old_01 1h_sword_old_02 1h_sword_paw
    1h_sword_raven 1h_sword_scar 1h_sword_scythe_01 1h_sword_short_01 1h_sword_short_02 1h_sword_short_03
    1h_sword_short_04 1h_sword_short_05 1h_sword_whistler smith_intermediatesword_01 smith_intermediatesword_02 smith_intermediatesword_03
    smith_intermediatesword_04 2h_axe_gorn 2h_axe_heavy_01 2h_axe_heavy_02 2h_axe_heavy_03 2h_axe_heavy_04
    2h_axe_lee 2h_axe_light_01 2h_axe_light_02 2h_axe_light_03 2h_axe_old_01 2h_axe_old_02
    2h_axe_old_03 2h_axe_orik 2h_axe_pickaxe 2h_axe_torlof 2h_sword_01 2h_sword_02
    2h_sword_03 2h_sword_beliar 2h_sword_heavy_01 2h_sword_heavy_02 2h_sword_heavy_03 2h_sword_heavy_04
    2h_sword_innos 2h_sword_light_01 2h_sword_light_01_stone 2h_sword_light_02 2h_sword_light_03 2h_sword_light_04
    2h_sword_light_05 2h_sword_old_01 2h_sword_thorus 2h_sword_uriziel_01 2h_sword_uriziel_02 2h_sword_uriziel_03
    2h_sword_wind
''')
RANGED_KEYS = split('''
    bow_long_01 bow_long_02 bow_long_03 bow_long_04 bow_long_05 bow_long_06 bow_long_07 bow_long_08
    bow_long_09 bow_long_10 bow_long_11 bow_long_12 bow_small_01 bow_small_02 bow_small_03 bow_small_04
    bow_small_05 bow_war_01 bow_war_02 bow_war_03 bow_war_04 bow_war_05 crossbow_01 crossbow_02
    crossbow_03 crossbow_04
''')
EXTRA_CLASS_NAMES = split('''
    Crw_Armor_H Ebr_Armor_H_01 Ebr_Armor_H_02 Ebr_Armor_M
    Grd_Armor Gur_Armor_H Gur_Armor_M ItAI_BrushWoodFromWall
    ItAI_PlankFromWall ItAr_Rune_FireBall_MiltenSleeper_Player ItAr_Rune_FireRain ItAt_Amulet_OrcMummy
    ItAt_Wolf_03 ItChestKey01 ItDoorKey01 ItemCollisionFX
    ItIg_Worldsplitter ItKe_GraveyardLever ItKeyDefault ItMi_Meta_Pouch
    ItMi_Smith_1H_Axe_01 ItMi_Smith_1H_Axe_02 ItMi_Smith_1H_Axe_Hatchet_01 ItMi_Smith_1H_Axe_Old_01
    ItMi_Smith_1H_Axe_Sickle_01 ItMi_Smith_1H_Mace_01 ItMi_Smith_1H_Mace_02 ItMi_Smith_1H_Mace_03
    ItMi_Smith_1H_Mace_04 ItMi_Smith_1H_Mace_Light_01 ItMi_Smith_1H_Mace_Sledgehammer_01 ItMi_Smith_1H_Mace_War_01
    ItMi_Smith_1H_Mace_War_02 ItMi_Smith_1H_Mace_War_03 ItMi_Smith_1H_Mace_Warhammer_02 ItMi_Smith_1H_Sword_01
    ItMi_Smith_1H_Sword_02 ItMi_Smith_1H_Sword_03 ItMi_Smith_1H_Sword_04 ItMi_Smith_1H_Sword_05
    ItMi_Smith_1H_Sword_Bastard_02 ItMi_Smith_1H_Sword_Broad_01 ItMi_Smith_1H_Sword_Broad_02 ItMi_Smith_1H_Sword_Long_01
    ItMi_Smith_1H_Sword_Scythe_01 ItMi_Smith_1H_Sword_Short_01 ItMi_Smith_1H_Sword_Short_02 ItMi_Smith_1H_Sword_Short_03
    ItMi_Smith_1H_Sword_Short_04 ItMi_Smith_1H_Sword_Short_05 ItMi_Smith_2H_Axe_Heavy_02 ItMi_Smith_2H_Axe_Light_01
    ItMi_Smith_2H_Axe_Light_02 ItMi_Smith_2H_Axe_Old_02 ItMi_Smith_2H_Axe_Pickaxe ItMi_Smith_2H_Sword_01
    ItMi_Smith_2H_Sword_Heavy_01 ItMi_Smith_2H_Sword_Light_01 ItMi_Smith_2H_Sword_Light_02 ItMi_Smith_2H_Sword_Light_03
    ItMi_Smith_Blade_Arming ItMi_Smith_Blade_Flamberge ItMi_Smith_Blade_Great ItMi_Smith_Blade_Long
    ItMi_Smith_Blade_Short ItMi_Smith_Blade_Sickle ItMi_Smith_Blade_Singleedge ItMi_Smith_Head_Battleaxe
    ItMi_Smith_Head_Broadaxe ItMi_Smith_Head_Club ItMi_Smith_Head_Fledged ItMi_Smith_Head_Greatbattleaxe
    ItMi_Smith_Head_Hammer ItMi_Smith_Head_Morningstar ItMi_Smith_Head_Pickaxe ItMi_Smith_Head_Poleaxe
    ItMi_Smith_Head_Scythe ItMi_Smith_Head_Warhammer ItMi_Smith_Intermediate_Blade_Arming ItMi_Smith_Intermediate_Blade_Flamberge
    ItMi_Smith_Intermediate_Blade_Great ItMi_Smith_Intermediate_Blade_Long ItMi_Smith_Intermediate_Blade_Short ItMi_Smith_Intermediate_Blade_Sickle
    ItMi_Smith_Intermediate_Blade_Singleedge ItMi_Smith_Intermediate_Head_Battleaxe ItMi_Smith_Intermediate_Head_Broadaxe ItMi_Smith_Intermediate_Head_Club
    ItMi_Smith_Intermediate_Head_Fledged ItMi_Smith_Intermediate_Head_Greatbattleaxe ItMi_Smith_Intermediate_Head_Hammer ItMi_Smith_Intermediate_Head_Morningstar
    ItMi_Smith_Intermediate_Head_Pickaxe ItMi_Smith_Intermediate_Head_Poleaxe ItMi_Smith_Intermediate_Head_Scythe ItMi_Smith_Intermediate_Head_Warhammer
    ItMs_FakeDiggerClothes ItMs_Scroll_LoveStoryFogTower ItMw_1H_Axe_Bran ItMw_1H_Mace_Lester_Sleeper
    ItMw_1H_Sword_01_Xardas_Sleeper ItMw_1H_Sword_04_Diego_Sleeper ItMw_1H_Sword_05_Darrion ItMw_1H_Sword_Kalom
    ItMw_1H_Sword_Old_01_PlayerPlayTest ItMw_1H_Sword_QA ItMw_1H_Torch ItMw_1H_Torch_Gob
    ItMw_2H_Axe_Gorn_Sleeper ItMw_2H_Axe_Orc_01_vOrc_Sleeper ItMw_2H_Axe_Orc_02_vOrc_Sleeper ItMw_2H_Axe_Orc_03_vOrc_Sleeper
    ItMw_2H_Axe_Orc_04_vOrc_Sleeper ItMw_2H_Mace_Orc_01_vOrc_Sleeper ItMw_2H_Staff_Orc_vOrc_Fireball ItMw_2H_Staff_Unorc_vOrc_BallLighting
    ItMw_2H_Staff_Unorc_vOrc_BreathOfDeath ItMw_2H_Staff_Unorc_vOrc_ChainLighting ItMw_2H_Staff_Unorc_vOrc_Pyrokinesis ItMw_2H_Staff_Unorc_vOrc_StormOfFire
    ItMw_2H_Sword_Light_01_Stone ItMw_2H_Sword_Orc_01_vOrc_Sleeper ItMw_Smith_IntermediateSword_01 ItMw_Smith_IntermediateSword_02
    ItMw_Smith_IntermediateSword_03 ItMw_Smith_IntermediateSword_04 ItRw_Bow_Diego_Sleeper ItRw_Bow_QA
    ItWr_Scroll_2H_Sword_Light_01 ItWr_Scroll_Orkparcment_01 ItWr_Scroll_Orkparcment_02 ItWr_Scroll_RankWaterMages
    Kdf_Armor_H Kdf_Armor_L Kdw_Armor_H Kdw_Armor_L
    NH_Armor Nov_Armor Ore_Armor_H Ore_Armor_M
    Org_Armor QA_Armor Sfb_Armor_L Sld_Armor
    Stt_Armor Tpl_Armor Vlk_Armor_L Vlk_Armor_M
''')
CONSUMABLE_KEYS = split('''
    itfo_apple itfo_cabbage itfo_carrot itfo_cheese itfo_crawlersoup itfo_dragonsbreathstew
    itfo_grilledscavenger itfo_lemon itfo_loaf itfo_meatbugragout itfo_meatbugsauteed itfo_mushroomstew
    itfo_mutton_01 itfo_mutton_02 itfo_muttonraw itfo_onion itfo_ottostew itfo_pear
    itfo_plants_berrys_01 itfo_plants_bloodwood_01 itfo_plants_coral itfo_plants_darkshade itfo_plants_dewleaf itfo_plants_duskbell
    itfo_plants_flameberry_01 itfo_plants_herb_01 itfo_plants_herb_02 itfo_plants_herb_03 itfo_plants_lobelia itfo_plants_mistcap
    itfo_plants_mountainmoss_01 itfo_plants_mountainmoss_02 itfo_plants_mushroom_01 itfo_plants_mushroom_02 itfo_plants_nightshadow_01 itfo_plants_nightshadow_02
    itfo_plants_orcherb_01 itfo_plants_orcherb_02 itfo_plants_orcspore itfo_plants_ravenherb_01 itfo_plants_ravenherb_02 itfo_plants_seraphis_01
    itfo_plants_siren itfo_plants_stoneroot_01 itfo_plants_stoneroot_02 itfo_plants_trollbane itfo_plants_velayis_01 itfo_plants_widow
    itfo_potato itfo_potion_beer itfo_potion_booze itfo_potion_dex_01 itfo_potion_dex_02 itfo_potion_dex_03
    itfo_potion_haste_01 itfo_potion_haste_02 itfo_potion_haste_03 itfo_potion_health_01 itfo_potion_health_02 itfo_potion_health_03
    itfo_potion_health_perma_01 itfo_potion_health_perma_02 itfo_potion_health_perma_03 itfo_potion_health_quick itfo_potion_mana_01 itfo_potion_mana_02
    itfo_potion_mana_03 itfo_potion_mana_perma_01 itfo_potion_mana_perma_02 itfo_potion_mana_perma_03 itfo_potion_master_01 itfo_potion_master_02
    itfo_potion_orcmedicine itfo_potion_strength_01 itfo_potion_strength_02 itfo_potion_strength_03 itfo_potion_strongbeer itfo_potion_strongbeer_magic_ee
    itfo_potion_water_01 itfo_potion_wine itfo_rice itfo_sausage itfo_seaforestbrew itfo_soup
    itfo_syrarecipe itfo_whitemeat itfo_wineberrys_01 itmi_joint_01 itmi_joint_02 itmi_joint_03
    itmi_plants_swampherb_01 itmi_specialjoint
''')
AMBIENT_KEYS = split('''
    crossarms pray meditate warmhands exhausted dance smalltalk guard sitground sleepground
    sleepstand leanwall listen waterpipe smoke campfire puke angrydrunk airguitar headbang
    fistpump pogo stomp sway work mine pickup alchemy annotategoods buildhouse
    checkbody checkgoods checkgoods2 cleanfloor cleanfloor2 cookpan cookspit cookcauldron countore cutwood
    cutlog pickrice pickaxe digground repair cleanrice seedrice smashherbs smithanvil smithsharpen
    smithwater tanning sweep carve sitcountore swordsharpen sit sitthrone sitlisten sitlisten2
    sitsleep sleeptable sitbedlowleft sitbedlowright sitbedhighleft sitbedhighright sleepbedlowleft sleepbedlowright sleepbedhighleft sleepbedhighright
    lieground sitground2 sleepstand2 sleepstand3 leanwall2 readbook sitreadbook readlectern readscroll readpaper
    drink sitdrink grounddrink eatbowl eatmeat siteatbowl siteatmeat groundeat sitsmoke playlute
    sitplaylute wash washtrough washtrough2 handsonhips crossarmsthorus pray2 meditate2 listen2 exhausted2
    rain1 rain2 inspectfront inspectdown danceclap sitdance airguitar2 airkick headbang2 hairwhip
    raisefist raisehands teach trainmagic trainbow train train2h train1h
''')
ATTACK_FOLDERS = [
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_01/', [
        (0x6bf76424, 'A_Man_S1H_Ma_A_B01', 1),
        (0x9dcf1284, 'A_Man_S1H_Ma_A_L01', 1),
        (0x2c8b6d74, 'A_Man_S1H_Ma_A_L01', 1),
        (0x39103624, 'A_Man_S1H_Ma_A_R01', 1),
        (0x138bbba4, 'A_Man_S1H_Ma_A_R01', 1),
        (0x88050af4, 'A_Man_S1H_Ma_A_T01', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_02/L_02/', [
        (0x0f3bd391, 'A_Man_S1H_Ma_A_L_B02_v3', 1),
        (0xe50ecd51, 'A_Man_S1H_Ma_A_L_R02', 1),
        (0xbb44b261, 'A_Man_S1H_Ma_A_L_T02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_02/R_02/', [
        (0xa33a0d5f, 'A_Man_S1H_Ma_A_R_B02_v3', 1),
        (0xba69497f, 'A_Man_S1H_Ma_A_R_L02', 1),
        (0x9de6d34f, 'A_Man_S1H_Ma_A_R_T02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_02/T_02/', [
        (0x0a639379, 'A_Man_S1H_Ma_A_T_B02_v3', 1),
        (0x54307c69, 'A_Man_S1H_Ma_A_T_L02', 1),
        (0xa3684449, 'A_Man_S1H_Ma_A_T_R02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_03/L_03/', [
        (0xefec4cc1, 'A_Man_S1H_Ma_A_L_R03', 1),
        (0x69cedb91, 'A_Man_S1H_Ma_A_L_T03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_03/R_03/', [
        (0xd47519ef, 'A_Man_S1H_Ma_A_R_L03', 1),
        (0x311cf58f, 'A_Man_S1H_Ma_A_R_T03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_03/T_03/', [
        (0xb3266b61, 'A_Man_S1H_Ma_A_T_L03_v2', 1),
        (0x2d88fc31, 'A_Man_S1H_Ma_A_T_R03_v2', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Trained/A_01/', [
        (0x6d180ae9, 'A_Man_S1H_Tr_A_B01', 1),
        (0xd31156c9, 'A_Man_S1H_Tr_A_L01', 1),
        (0xd7abff09, 'A_Man_S1H_Tr_A_L01', 1),
        (0x261e0aa9, 'A_Man_S1H_Tr_A_R01', 1),
        (0x98be3e79, 'A_Man_S1H_Tr_A_R01', 1),
        (0x1012ce79, 'A_Man_S1H_Tr_A_T01', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Trained/A_02/L_02/', [
        (0x32629374, 'A_Man_S1H_Tr_A_L_B02', 1),
        (0xd4d1f274, 'A_Man_S1H_Tr_A_L_R02', 1),
        (0xa93d4b84, 'A_Man_S1H_Tr_A_L_T02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Trained/A_02/R_02/', [
        (0x750de53a, 'A_Man_S1H_Tr_A_R_B02', 1),
        (0x06e0d5ba, 'A_Man_S1H_Tr_A_R_L02', 1),
        (0xf501b78a, 'A_Man_S1H_Tr_A_R_T02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Trained/A_02/T_02/', [
        (0x3914d4cc, 'A_Man_S1H_Tr_A_T_B02', 1),
        (0xa4342e8c, 'A_Man_S1H_Tr_A_T_L02', 1),
        (0xd18a5a2c, 'A_Man_S1H_Tr_A_T_R02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Trained/A_03/L_03/', [
        (0x4738e4d4, 'A_Man_S1H_Tr_A_L_R03', 1),
        (0x936ef924, 'A_Man_S1H_Tr_A_L_T03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Trained/A_03/R_03/', [
        (0x5febce7a, 'A_Man_S1H_Tr_A_R_L03', 1),
        (0x57122aba, 'A_Man_S1H_Tr_A_R_T03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Trained/A_03/T_03/', [
        (0x23954c8c, 'A_Man_S1H_Tr_A_T_L03', 1),
        (0x75b5349c, 'A_Man_S1H_Tr_A_T_R03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Untrained/', [
        (0x1e4c53fa, 'A_Man_S1H_Un_A_B01', 3),
        (0xe578816a, 'A_Man_S1H_Un_A_L01', 3),
        (0x0d90b9da, 'A_Man_S1H_Un_A_R01', 3),
        (0xd0f7bd2a, 'A_Man_S1H_Un_A_T01', 3),
        (0xe644d0d0, 'A_Man_S1H_Un_A_B01', 1),
        (0xdb51fc88, 'A_Man_S1H_Un_A_B01', 3),
        (0x84da6260, 'A_Man_S1H_Un_A_L01', 3),
        (0xc367f268, 'A_Man_S1H_Un_A_L01', 3),
        (0x815f4190, 'A_Man_S1H_Un_A_R01', 3),
        (0xb73e6548, 'A_Man_S1H_Un_A_R01', 3),
        (0xbede1600, 'A_Man_S1H_Un_A_T01', 3),
        (0x0161f618, 'A_Man_S1H_Un_A_T01', 3),
        (0x1db9cb49, 'A_Man_S1H_Un_A_B01', 2),
        (0x4c3f8069, 'A_Man_S1H_Un_A_L01', 3),
        (0x1126ff89, 'A_Man_S1H_Un_A_R01', 3),
        (0x9b0b57f9, 'A_Man_S1H_Un_A_T01', 3),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Master/A_01/', [
        (0xc3c82b94, 'A_Man_S2H_Ma_A_B01', 1),
        (0x064707a4, 'A_Man_S2H_Ma_A_L01', 1),
        (0xdb107f54, 'A_Man_S2H_Ma_A_L01', 1),
        (0xec471b34, 'A_Man_S2H_Ma_A_R01', 1),
        (0x0631e1d4, 'A_Man_S2H_Ma_A_R01', 1),
        (0xc90bbe24, 'A_Man_S2H_Ma_A_T01', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Master/A_02/L_02/', [
        (0x5f422731, 'A_Man_S2H_Ma_A_L_B02', 1),
        (0xb7351ed1, 'A_Man_S2H_Ma_A_L_R02', 1),
        (0x3dc87281, 'A_Man_S2H_Ma_A_L_T02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Master/A_02/R_02/', [
        (0x7f57fe3f, 'A_Man_S2H_Ma_A_R_B02', 1),
        (0xb8d4198f, 'A_Man_S2H_Ma_A_R_L02', 1),
        (0x3069490f, 'A_Man_S2H_Ma_A_R_T02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Master/A_02/T_02/', [
        (0x912dfb69, 'A_Man_S2H_Ma_A_T_B02', 1),
        (0xebb6c7b9, 'A_Man_S2H_Ma_A_T_L02', 1),
        (0x5d6cf429, 'A_Man_S2H_Ma_A_T_R02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Master/A_03/L_03/', [
        (0x640af8b1, 'A_Man_S2H_Ma_A_L_R03', 1),
        (0xceaa3ea1, 'A_Man_S2H_Ma_A_L_T03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Master/A_03/R_03/', [
        (0xd7cf25af, 'A_Man_S2H_Ma_A_R_L03', 1),
        (0x3c84811f, 'A_Man_S2H_Ma_A_R_T03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Master/A_03/T_03/', [
        (0xf9008a19, 'A_Man_S2H_Ma_A_T_L03', 1),
        (0x170a75b9, 'A_Man_S2H_Ma_A_T_R03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Trained/A_01/', [
        (0x931b6849, 'A_Man_S2H_Tr_A_B01', 1),
        (0xc3b253b9, 'A_Man_S2H_Tr_A_L01', 1),
        (0x9a656539, 'A_Man_S2H_Tr_A_L01', 1),
        (0xdaa1cb69, 'A_Man_S2H_Tr_A_R01', 1),
        (0x8c4555d9, 'A_Man_S2H_Tr_A_R01', 1),
        (0x6d5a15d9, 'A_Man_S2H_Tr_A_T01', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Trained/A_02/L_02/', [
        (0xdf9edd04, 'A_Man_S2H_Tr_A_L_B02', 1),
        (0x94257ac4, 'A_Man_S2H_Tr_A_L_R02', 1),
        (0x2f565674, 'A_Man_S2H_Tr_A_L_T02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Trained/A_02/R_02/', [
        (0x368f918a, 'A_Man_S2H_Tr_A_R_B02', 1),
        (0x37a5e31a, 'A_Man_S2H_Tr_A_R_L02', 1),
        (0x8170b4ba, 'A_Man_S2H_Tr_A_R_T02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Trained/A_02/T_02/', [
        (0xf237b61c, 'A_Man_S2H_Tr_A_T_B02', 1),
        (0x636b556c, 'A_Man_S2H_Tr_A_T_L02', 1),
        (0x450ec07c, 'A_Man_S2H_Tr_A_T_R02', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Trained/A_03/L_03/', [
        (0x130fb954, 'A_Man_S2H_Tr_A_L_R03', 1),
        (0x4ee62e04, 'A_Man_S2H_Tr_A_L_T03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Trained/A_03/R_03/', [
        (0xd48efe4a, 'A_Man_S2H_Tr_A_R_L03', 1),
        (0x67d421ba, 'A_Man_S2H_Tr_A_R_T03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Trained/A_03/T_03/', [
        (0xebe910dc, 'A_Man_S2H_Tr_A_T_L03', 1),
        (0x0c70873c, 'A_Man_S2H_Tr_A_T_R03', 1),
    ]),
    ('/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Untrained/', [
        (0x7424cf8a, 'A_Man_S2H_Un_A_B01', 1),
        (0xe6a93e0a, 'A_Man_S2H_Un_A_L01', 1),
        (0x97c820ea, 'A_Man_S2H_Un_A_R01', 1),
        (0x9b014ada, 'A_Man_S2H_Un_A_T01', 1),
    ]),
]
BODY_NAMED = [
    ('baloro', 'FM_SLD_Baloro_753'),
    ('homer', 'NC_BAU_Homer_935'),
    ('horatio', 'NC_BAU_Horatio_901'),
    ('jan', 'NC_BAU_Jan_942'),
    ('rice_lord', 'NC_BAU_RiceLord_900'),
    ('cronos', 'NC_KDW_Cronos_604'),
    ('merdarion', 'NC_KDW_Merdarion_602'),
    ('myxir', 'NC_KDW_Myxir_601'),
    ('nefarius', 'NC_KDW_Nefarius_603'),
    ('riordian', 'NC_KDW_Riordian_605'),
    ('saturas', 'NC_KDW_Saturas_600'),
    ('baal_isidro', 'NC_NOV_BaalIsidro_1333'),
    ('baal_kagan', 'NC_NOV_BaalKagan_1332'),
    ('buster', 'NC_ORG_Buster_833'),
    ('cipher', 'NC_ORG_Cipher_873'),
    ('drax', 'NC_ORG_Drax_819'),
    ('lares', 'NC_ORG_Lares_801'),
    ('lefty', 'NC_ORG_Lefty_844'),
    ('ratford', 'NC_ORG_Ratford_818'),
    ('wolf', 'NC_ORG_Wolf_855'),
    ('cord', 'NC_SLD_Cord_709'),
    ('gorn', 'NC_SLD_Gorn_699'),
    ('haenno', 'NC_SLD_Haenno_741'),
    ('jarvis', 'NC_SLD_Jarvis_728'),
    ('lee', 'NC_SLD_Lee_700'),
    ('gomez', 'OC_EBR_Gomez_100'),
    ('raven', 'OC_EBR_Raven_105'),
    ('fletcher', 'OC_GRD_Fletcher_255'),
    ('kirgo', 'OC_GRD_Kirgo_251'),
    ('orry', 'OC_GRD_Orry_254'),
    ('thorus', 'OC_GRD_Thorus_200'),
    ('flex', 'OC_IE_Flex'),
    ('lutter', 'OC_IE_Lutter'),
    ('unicorn', 'OC_IE_Unicorn'),
    ('corristo', 'OC_KDF_Corristo_402'),
    ('milten', 'OC_KDF_Milten'),
    ('baal_parvez', 'OC_NOV_BaalParvez_1330'),
    ('mordrag', 'OC_ORG_Mordrag_826'),
    ('dexter', 'OC_STT_Dexter_329'),
    ('diego', 'OC_STT_Diego'),
    ('fingers', 'OC_STT_Fingers_331'),
    ('fisk', 'OC_STT_Fisk_311'),
    ('whistler', 'OC_STT_Whistler_309'),
    ('dusty', 'OC_VLK_Dusty_524'),
    ('huno', 'OC_VLK_Huno_538'),
    ('mud', 'OC_VLK_Mud_574'),
    ('snaf', 'OC_VLK_Snaf_581'),
    ('seraphia', 'OC_WOC_Seraphia_110'),
    ('syra', 'OC_WOC_Syra_109'),
    ('velaya', 'OC_WOC_Velaya_108'),
    ('bloodwyn', 'OCR_GRD_Bloodwyn_233'),
    ('scatty', 'OCR_GRD_Scatty_210'),
    ('skip', 'OCR_GRD_Skip_211'),
    ('baal_lukor', 'OG_GUR_BaalLukor_1211'),
    ('ulbert', 'OM_GRD_Ulbert_271'),
    ('ian', 'OM_STT_Ian_301'),
    ('aleph', 'OM_VLK_Aleph_585'),
    ('baal_cadar', 'SC_GUR_BaalCadar_1208'),
    ('baal_namib', 'SC_GUR_BaalNamib_1204'),
    ('baal_orun', 'SC_GUR_BaalOrun_1209'),
    ('baal_tondral', 'SC_GUR_BaalTondral_1203'),
    ('baal_tyon', 'SC_GUR_BaalTyon_1210'),
    ('cor_angar', 'SC_GUR_CorAngar_1202'),
    ('cor_kalom', 'SC_GUR_CorKalom_1201'),
    ('yberion', 'SC_GUR_YBerion_1200'),
    ('balor', 'SC_NOV_Balor_1304'),
    ('fortuno', 'SC_NOV_Fortuno_1357'),
    ('lester', 'SC_NOV_Lester'),
    ('nyras', 'SC_NOV_Nyras_1303'),
    ('chani', 'SC_WSC_Chani_1205'),
    ('natalia', 'SC_WSC_Natalia_1207'),
    ('cavalorn', 'UL_STT_Cavalorn_336'),
    ('cohsel', 'UL_STT_Cohsel_337'),
    ('xardas', 'XT_DMB_Xardas_404'),
]

# ---------------------------------------------------------------- kind tables

RUNES = [
    ("light", "ItAr_Rune_Light"), ("fire_bolt", "ItAr_Rune_FireBolt"), ("heal", "ItAr_Rune_Heal"),
    ("fist_of_wind", "ItAr_Rune_FistOfWind"), ("fire_ball", "ItAr_Rune_FireBall"),
    ("fire_ball_milten", "ItAr_Rune_FireBall_MiltenSleeper_Player"), ("ice_bolt", "ItAr_Rune_IceBolt"),
    ("sleep", "ItAr_Rune_Sleep"), ("charm", "ItAr_Rune_Charm"), ("pyrokinesis", "ItAr_Rune_Pyrokinesis"),
    ("ice_block", "ItAr_Rune_IceBlock"), ("ball_lightning", "ItAr_Rune_BallLightning"),
    ("storm_fist", "ItAr_Rune_StormFist"), ("control", "ItAr_Rune_Control"),
    ("telekinesis", "ItAr_Rune_Telekinesis"), ("storm_of_fire", "ItAr_Rune_StormOfFire"),
    ("ice_wave", "ItAr_Rune_IceWave"), ("chain_lightning", "ItAr_Rune_ChainLightning"),
    ("death_to_undead", "ItAr_Rune_DeathToTheUndead"), ("breath_of_death", "ItAr_Rune_BreathOfDeath"),
    ("fire_rain", "ItAr_Rune_FireRain"), ("uriziel_wave_of_death", "ItAr_Rune_UrizielWaveOfDeath"),
    ("teleport_fire_mages", "ItAr_Rune_TeleportToMagiciansOfFire"),
    ("teleport_water_mages", "ItAr_Rune_TeleportToMagiciansOfWater"),
    ("teleport_necromancer", "ItAr_Rune_TeleportToNecromancer"),
    ("teleport_sunken_tower", "ItAr_Rune_TeleportToSunkenTower"),
    ("teleport_swamp_camp", "ItAr_Rune_TeleportToSwampCamp"),
]

ARMORS = [
    ("mercenary", "Sld_Armor"), ("rogue", "Org_Armor"), ("guard", "Grd_Armor"), ("shadow", "Stt_Armor"),
    ("templar", "Tpl_Armor"), ("novice", "Nov_Armor"), ("high_fire_robe", "Kdf_Armor_H"),
    ("fire_robe", "Kdf_Armor_L"), ("high_water_robe", "Kdw_Armor_H"), ("water_robe", "Kdw_Armor_L"),
    ("high_guru_robe", "Gur_Armor_H"), ("guru_robe", "Gur_Armor_M"), ("heavy_baron_armor_01", "Ebr_Armor_H_01"),
    ("heavy_baron_armor_02", "Ebr_Armor_H_02"), ("medium_baron_armor", "Ebr_Armor_M"),
    ("heavy_ore_armor", "Ore_Armor_H"), ("medium_ore_armor", "Ore_Armor_M"), ("nameless_hero_clothes", "NH_Armor"),
    ("qa_test_armor", "QA_Armor"), ("crawler_plate_armor", "Crw_Armor_H"), ("dread_robe", "Dmb_Armor_M"),
    ("medium_digger_dress", "Vlk_Armor_M"), ("light_digger_dress", "Vlk_Armor_L"), ("scraper_dress", "Sfb_Armor_L"),
]

TORCH = ("itmw_1h_torch", "ItMw_1H_Torch")
AMMUNITION = [("arrow", "ItAm_Arrow"), ("bolt", "ItAm_Bolt")]


def cap_part(part):
    if part in ("1h", "2h"):
        return part.upper()
    return part[:1].upper() + part[1:]


def melee_class(key):
    if key.startswith("smith_intermediatesword_"):
        return "ItMw_Smith_IntermediateSword_" + key.rsplit("_", 1)[1]
    return "ItMw_" + "_".join(cap_part(p) for p in key.split("_"))


def ranged_class(key):
    return "ItRw_" + "_".join(cap_part(p) for p in key.split("_"))


MELEE = [(k, melee_class(k)) for k in MELEE_KEYS]


def ranged_row(key):
    c = ranged_class(key)
    mesh_class = ranged_class("bow_long_10") if key in ("bow_long_11", "bow_long_12") else c
    return (key, c, f"/Game/Items/Weapon/Ranged/BP_{c}_Visual.BP_{c}_Visual_C",
            f"/Game/Assets/Items/Weapons/Ranged/SK_{mesh_class}.SK_{mesh_class}", 1 if key.startswith("crossbow") else 0)


RANGED = [ranged_row(k) for k in RANGED_KEYS]

# ---------------------------------------------------------------- catalogue

KIND_CLASSES = {c.lower(): c for _, c in RUNES + ARMORS + MELEE + [TORCH] + AMMUNITION}
KIND_CLASSES.update({r[1].lower(): r[1] for r in RANGED})
# Spell words of the rune classes, used for scrolls of the same spell.
SPELL_WORDS = {c.split("_", 2)[2].lower(): c.split("_", 2)[2] for _, c in RUNES}
KNOWN_CLASSES = {"itfo_plants_trollbane": "ItFo_Plants_Trollbane",
                 "itfo_potion_strongbeer_magic_ee": "ItFo_Potion_Strongbeer_Magic_EE",
                 "itms_stonesketch": "ItMs_StoneSketch"}


def catalogue_class(key):
    """CHOSEN where no kind table or known name fixes it: each word capitalised."""
    if key in KIND_CLASSES:
        return KIND_CLASSES[key]
    if key in KNOWN_CLASSES:
        return KNOWN_CLASSES[key]
    parts = key.split("_")
    prefix = "ItAI" if parts[0] == "itai" else parts[0][:2].capitalize() + parts[0][2:].capitalize()
    if key.startswith("itar_scroll_") and parts[2] in SPELL_WORDS:
        return "ItAr_Scroll_" + SPELL_WORDS[parts[2]]
    return "_".join([prefix] + [cap_part(p) for p in parts[1:]])


def world_folder(c):
    if c == "Dmb_Armor_M":
        return "Armor"
    rules = [("ItAI_", "Ambient"), ("ItAm_", "Misc"), ("ItAr_Rune_", "Rune"), ("ItAr_Scroll_", "Scroll"),
             ("ItAt_Amulet_", "Amulet"), ("ItAt_Ring_", "Ring"), ("ItAt_Meatbug", "Food"), ("ItAt_", "Material"),
             ("ItFo_Plants_", "Herb")]
    for prefix, folder in rules:
        if c.startswith(prefix):
            return folder
    if c == "ItFo_Potion_Strongbeer_Magic_EE":
        return "Magic/FireRain"
    if c in ("ItFo_Potion_Beer", "ItFo_Potion_Booze", "ItFo_Potion_Strongbeer", "ItFo_Potion_Water_01",
             "ItFo_Potion_Wine"):
        return "Food"
    if c.startswith("ItFo_Potion_"):
        return "Potion"
    if c.startswith("ItFo_"):
        return "Food"
    if c == "ItKe_Lockpick":
        return "Misc"
    if c.startswith("ItKe_"):
        return "Key"
    if c in ("ItMi_Alchemy_Moleratlubric_01", "ItMi_Alchemy_Syranoil_01"):
        return "Misc"
    if c.startswith(("ItMi_Smith_", "ItMi_Orenugget", "ItMi_Alchemy_")):
        return "Material"
    if c.startswith(("ItMi_Joint", "ItMi_Plants_")):
        return "Herb"
    if c.startswith("ItMi_"):
        return "Misc"
    if c.startswith(("ItMs_Book", "ItMs_Scroll", "ItMs_StoneSketch")):
        return "Writing"
    if c.startswith("ItMs_"):
        return "Misc"
    for prefix, folder in [("ItMw_1H_", "Weapon/1Handed"), ("ItMw_2H_", "Weapon/2Handed"), ("ItRw_", "Weapon/Ranged"),
                           ("ItWr_", "Writing")]:
        if c.startswith(prefix):
            return folder
    raise SystemExit(f"no world folder for {c}")


WORLD_NAME_SPELLING = {
    "ItAr_Rune_BreathOfDeath": "ItAr_Rune_Breathofdeath", "ItAr_Rune_ChainLightning": "ItAr_Rune_Chainlightning",
    "ItAr_Rune_FireBall": "ItAr_Rune_Fireball", "ItAr_Rune_FireBolt": "ItAr_Rune_Firebolt",
    "ItAr_Rune_IceBolt": "ItAr_Rune_Icebolt", "ItAr_Rune_IceWave": "ItAr_Rune_Icewave",
    "ItAr_Rune_StormFist": "ItAr_Rune_Stormfist", "ItAr_Scroll_ChainLightning": "ItAr_Scroll_Chainlightning",
    "ItAr_Scroll_FireBall": "ItAr_Scroll_Fireball", "ItAr_Scroll_FireBolt": "ItAr_Scroll_Firebolt",
    "ItAr_Scroll_FireRain": "ItAr_Scroll_Firerain", "ItAr_Scroll_IceBolt": "ItAr_Scroll_Icebolt",
    "ItAr_Scroll_IceWave": "ItAr_Scroll_Icewave", "ItAr_Scroll_StormFist": "ItAr_Scroll_Stormfist",
    "ItFo_Plants_Trollbane": "ItFo_Plants_TrollBane",
}


def world_actor_class(c):
    n = WORLD_NAME_SPELLING.get(c, c)
    return f"/Game/Items/{world_folder(c)}/BP_{n}_World.BP_{n}_World_C"


CATALOGUE = []
for i, key in enumerate(CATALOGUE_KEYS):
    c = catalogue_class(key)
    assert c.lower() == key, key
    CATALOGUE.append((item_id(key), "apple" if i == 0 else key, key, c, world_actor_class(c)))
assert len(CATALOGUE) == 681 and [r[1] for r in CATALOGUE] == sorted(r[1] for r in CATALOGUE)

CLASS_NAMES = sorted({r[3] for r in CATALOGUE} | set(EXTRA_CLASS_NAMES), key=str.lower)
assert len(CLASS_NAMES) == 829

# ---------------------------------------------------------------- consumables

CATALOGUE_CLASS = {r[2]: r[3] for r in CATALOGUE}
DRINKS = {"itfo_potion_beer", "itfo_potion_booze", "itfo_potion_strongbeer", "itfo_potion_strongbeer_magic_ee",
          "itfo_potion_water_01", "itfo_potion_wine"}
NO_COMMIT = {"itfo_plants_orcspore", "itfo_potion_haste_01", "itfo_potion_haste_02", "itfo_potion_haste_03",
             "itmi_specialjoint"}


def category(key):
    if key.startswith("itmi_"):
        return 2 if key.startswith("itmi_plants_") else 5
    if key.startswith("itfo_plants_"):
        return 2
    if key in DRINKS:
        return 4
    if key.startswith("itfo_potion_"):
        return 3
    return 1


EFFECTS = {  # column: {key: value}
    "health": {"itfo_potion_health_01": 50, "itfo_potion_health_02": 70, "itfo_potion_health_03": 100,
               "itfo_potion_health_quick": 30},
    "max_health": {"itfo_potion_health_perma_01": 5, "itfo_potion_health_perma_02": 10,
                   "itfo_potion_health_perma_03": 15, "itfo_potion_orcmedicine": 10},
    "mana": {"itfo_potion_mana_01": 30, "itfo_potion_mana_02": 50, "itfo_potion_mana_03": 70},
    "max_mana": {"itfo_potion_mana_perma_01": 2, "itfo_potion_mana_perma_02": 4, "itfo_potion_mana_perma_03": 8,
                 "itfo_potion_orcmedicine": 4},
    "strength": {"itfo_potion_strength_01": 1, "itfo_potion_strength_02": 2, "itfo_potion_strength_03": 5,
                 "itfo_potion_master_01": 2, "itfo_potion_master_02": 4},
    "dexterity": {"itfo_potion_dex_01": 1, "itfo_potion_dex_02": 2, "itfo_potion_dex_03": 5,
                  "itfo_potion_master_01": 2, "itfo_potion_master_02": 4},
    "drink": {"itfo_potion_beer": 20, "itfo_potion_booze": 60, "itfo_potion_wine": 50, "itfo_potion_strongbeer": 40,
              "itfo_potion_strongbeer_magic_ee": 40, "itfo_seaforestbrew": 20, "itfo_potion_water_01": -1},
    "smoke": {"itmi_joint_01": 20, "itmi_joint_02": 40, "itmi_joint_03": 100, "itmi_plants_swampherb_01": 10,
              "itfo_potion_water_01": -1},
}
PORTIONS = {"itfo_apple": 3, "itfo_loaf": 5, "itfo_mushroomstew": 50, "itfo_soup": 100}
FACTOR_A = {"itfo_plants_herb_01": 3, "itfo_plants_herb_02": 4, "itfo_plants_herb_03": 5, "itfo_plants_trollbane": -1}
FACTOR_B = {"itfo_soup": 1.0, "itfo_plants_darkshade": -1, "itfo_plants_trollbane": 2.0}


def consumable_row(key):
    cat = category(key)
    no_commit = key in NO_COMMIT
    # CHOSEN: portions not listed are 1 (0 for potions), factor A not listed is 1.0 (0 for potions).
    portion = 0 if cat == 3 else PORTIONS.get(key, 1)
    factor_a = FACTOR_A.get(key, 0.0 if cat == 3 else 1.0)
    values = [EFFECTS[c].get(key, 0) for c in ("health", "max_health", "mana", "max_mana", "strength", "dexterity",
                                               "drink", "smoke")]
    return (item_id(key), key, CATALOGUE_CLASS[key], cat, 0 if no_commit else 1, 4 if no_commit else 0, values, portion,
            factor_a, FACTOR_B.get(key, 0.0))


CONSUMABLES = [consumable_row(k) for k in CONSUMABLE_KEYS]
assert [c[3] for c in CONSUMABLES].count(1) == 26 and [c[3] for c in CONSUMABLES].count(2) == 31

MESH_EXCEPTIONS = {
    "itfo_lemon": "/Game/Assets/Items/Food/SM_ItFo_Lemone_01.SM_ItFo_Lemone_01",
    "itfo_meatbugsauteed": "/Game/Assets/Items/Food/SM_ItFo_MeatbugSauteed.SM_ItFo_MeatbugSauteed",
    "itfo_onion": "/Game/Assets/Items/Food/SM_ItFo_Onion_01.SM_ItFo_Onion_01",
    "itfo_potato": "/Game/Assets/Items/Food/SM_ItFo_Potato_01.SM_ItFo_Potato_01",
    "itfo_plants_orcspore": "/Game/Assets/Items/Herb/SM_ItMs_Plants_OrcSpore_Spores.SM_ItMs_Plants_OrcSpore_Spores",
    "itfo_sausage": "/Game/Assets/Environment/General/Food/SM_Sausage_Single.SM_Sausage_Single",
}
MESH_OF = {"itfo_potion_strongbeer_magic_ee": "itfo_potion_strongbeer", "itmi_specialjoint": "itmi_joint_01"}
LOWER_VISUAL = {"itfo_potion_health_quick", "itfo_potion_mana_01", "itfo_potion_mana_02", "itfo_potion_mana_03"}
# CHOSEN: hand transforms other than these are the identity.
TRANSFORMS = {"itfo_carrot": ((-1.5076, 0.1205, 3.0205), (-62.233, 550.549, 167.524), (1, 1, 1))}


def held_mesh(key):
    key = MESH_OF.get(key, key)
    if key in MESH_EXCEPTIONS:
        return MESH_EXCEPTIONS[key]
    c = CATALOGUE_CLASS[key]
    folder, name = {1: ("Food", c), 2: ("Herb", c + "_Food"), 3: ("Potion", c + "_Visual"), 4: ("Food", c + "_Visual"),
                    5: ("Herb", c)}[category(key)]
    if key in LOWER_VISUAL:
        name = c + "_visual"
    return f"/Game/Assets/Items/{folder}/SM_{name}.SM_{name}"


HELD = [(item_id(k), k, held_mesh(k), TRANSFORMS.get(k, ((0, 0, 0), (0, 0, 0), (1, 1, 1)))) for k in CONSUMABLE_KEYS]

# ---------------------------------------------------------------- attack montages


def attack_rows():
    rows = []
    for folder, entries in ATTACK_FOLDERS:
        two_handed = 1 if "/Sword2H/" in folder else 0
        for ident, name, segments in entries:
            path = f"{folder}{name}_Montage.{name}_Montage"
            known = path_hash(path) == ident
            # CHOSEN timings except the two rows below.
            if ident == 0x1E4C53FA or segments == 3:
                segs = [(0, 0, 1.0333, 1.1071), (0.9333, 1.0333, 1.3333, 1.0), (1.2333, 1.3333, 2.9667, 1.2)]
                hit = (0.7948, 1.1)
            elif segments == 2:
                segs = [(0, 0, 1.0333, 1.1071), (0.9333, 1.0333, 2.5, 1.0)]
                hit = (0.7948, 1.1)
            elif ident == 0x6BF76424:
                segs, hit = [(0, 0, 2.8, 1.0)], (0.6587, 0.9)
            else:
                segs, hit = [(0, 0, 3.0 if two_handed else 2.4, 1.0)], ((0.8, 1.15) if two_handed else (0.6, 0.9))
            duration = 2.594 if ident == 0x1E4C53FA else round(sum((e - s) / r for _, s, e, r in segs), 4)
            rows.append((ident, path if known else "", two_handed, duration, hit, segs))
    return rows


ATTACKS = attack_rows()
assert len(ATTACKS) == 104 and sum(1 for r in ATTACKS if r[2] == 0) == 58

PICKUP_NAMES = split("""
    A_Man_N_PickUp_Down_L_Montage A_Man_N_PickUp_Down_L A_Man_N_PickUp_Front_L_Montage A_Man_N_PickUp_Front_L
    A_Man_N_PickUp_Up_L_Montage A_Man_N_PickUp_Up_L A_Man_STL_PickUp_Down_L_Montage A_Man_STL_PickUp_Down_L
    A_Man_STL_PickUp_Front_L_Montage A_Man_STL_PickUp_Front_L A_Man_STL_PickUp_Up_L_Montage A_Man_STL_PickUp_Up_L
    A_Man_Swim_PickUp_Front_L_Montage A_Man_Swim_PickUp_Front_L
""")
PICKUPS = [f"/Game/AnimLibrary/Humanoid/Man/Actions/Pick/{n}.{n}" for n in PICKUP_NAMES]
assert path_hash(PICKUPS[0]) == 0xE42D63BD

# ---------------------------------------------------------------- ambient actions and sections

AMBIENT_UNFLAGGED = {"sleepground", "puke", "pickup", "smithwater", "washtrough", "washtrough2", "inspectfront",
                     "inspectdown"}


def ambient_row(index, key):
    if key == "crossarms":
        path = "/Game/AnimLibrary/Humanoid/Man/Living/Idle/Man_Idle_CrossArms_02_Montage.Man_Idle_CrossArms_02_Montage"
        duration = 3.47
    else:  # CHOSEN paths and durations
        name = "Man_Ambient_" + key.capitalize() + "_Montage"
        path = f"/Game/AnimLibrary/Humanoid/Man/Living/Ambient/{name}.{name}"
        duration = 0.0 if key == "pickup" else 4.0
    return (index + 1, key, path, duration, 0 if key in AMBIENT_UNFLAGGED else 1)


AMBIENT = [ambient_row(i, k) for i, k in enumerate(AMBIENT_KEYS)]
assert len(AMBIENT) == 118 and sum(r[4] for r in AMBIENT) == 110


def ids(text):
    out = []
    for part in text.replace(",", " ").split():
        if "-" in part:
            a, b = part.split("-")
            out += range(int(a), int(b) + 1)
        else:
            out.append(int(part))
    return out


SECTION_NAMES = {}
for group, names in [
    ("29 31 34 35 40-47 53 54 56 57 59 60 75-78 85 87 91 95 97 98 105 113 115 116 118", ("Entry", "Loop01", "Exit")),
    ("30 36-39 48-50 52 55 58 63-70 72-74 79-84 86 88 89 92 96 99 107-112 114 117", ("Entry", "Loop", "Exit")),
    ("28 61 62 101 102", ("Entry", "Idle", "Exit")), ("106", ("Entry", "Idle01", "Exit")),
    ("90 100", ("Entry", "Loop_01", "Exit")), ("32 33", ("Entry", "Loop", "")), ("51 93 94", ("Entry", "", "")),
    ("103 104", ("Default", "", "")), ("71", ("EntrySleepLeft", "LoopSleepLeft", "ExitSleepLeft")),
]:
    for i in ids(group):
        assert i not in SECTION_NAMES
        SECTION_NAMES[i] = names
assert sorted(SECTION_NAMES) == list(range(28, 119))

SECTION_TIMES = {28: (0, 3.667, 3.667, 5.167, 18, 19.5), 51: (0, 6.433, 0, 0, 6.433, 6.433),
                 71: (24.03, 34.13, 34.13, 41.5, 41.5, 50.33)}


def section_category(i):
    if 28 <= i <= 56 or 113 <= i <= 118:
        return "work"
    return "rest" if i <= 75 else "daily" if i <= 94 else "pose"


def section_row(i):
    entry, loop, exit_ = SECTION_NAMES[i]
    times = SECTION_TIMES.get(i)
    if times is None:  # CHOSEN times
        if loop and exit_:
            times = (0, 2.0, 2.0, 5.0, 5.0, 7.0)
        elif loop:
            times = (0, 2.0, 2.0, 5.0, 5.0, 5.0)
        else:
            times = (0, 3.0, 0, 0, 3.0, 3.0)
    return (i, section_category(i), entry, loop, exit_, times)


SECTIONS = [section_row(i) for i in range(28, 119)]

# ---------------------------------------------------------------- spells and presets

SPELL_ROWS = """
light 0 1 0 1 1 0x0111 5 0 0 0 0 350 250 500 0
fire_bolt 1 2 2 1 1 0x0003 5 20 1800 5000 24 350 300 550 3500
heal 2 1 0 1 1 0x0010 10 0 0 0 0 500 350 1000 0
fist_of_wind 1 2 4 1 1 0x0407 2 0 1400 4500 36 450 350 700 4000
fire_ball 1 2 2 2 3 0x0007 5 28 1500 5500 40 500 400 900 4500
fire_ball_milten 1 2 2 2 3 0x0007 5 28 1500 5500 40 500 400 900 4500
ice_bolt 1 2 3 2 1 0x0003 1 18 1700 5000 28 400 350 650 4000
sleep 5 4 1 2 1 0x0020 15 0 0 3500 0 500 400 1200 0
charm 5 4 1 3 1 0x0020 20 0 0 3500 0 600 450 1500 0
pyrokinesis 3 4 2 3 1 0x0028 20 0 0 4000 0 500 350 1000 0
ice_block 1 2 3 3 1 0x0203 3 8 1500 4500 35 500 400 1000 4000
ball_lightning 1 2 5 3 3 0x0007 5 24 1400 5000 42 550 450 1000 4500
storm_fist 1 2 4 4 3 0x0006 25 0 1450 5000 42 550 450 1000 4500
control 5 4 1 4 1 0x0020 30 0 0 3500 0 650 500 1800 0
telekinesis 3 3 1 4 1 0x0008 10 0 0 4000 0 400 300 500 0
storm_of_fire 4 1 2 4 1 0x0040 30 0 0 1400 700 650 500 1800 0
ice_wave 4 1 3 5 1 0x0040 35 0 0 1400 700 700 550 2000 0
chain_lightning 3 4 5 5 1 0x0028 35 0 0 5000 0 600 450 1300 0
death_to_undead 1 4 1 5 1 0x0022 35 0 1500 5000 36 600 450 1200 4500
breath_of_death 4 2 1 6 1 0x0040 40 0 0 1800 800 700 550 2000 0
fire_rain 4 1 2 6 1 0x0040 45 0 0 1800 900 750 600 2500 0
uriziel_wave_of_death 4 1 1 6 1 0x0040 50 0 0 2000 1000 800 650 3000 0
teleport_fire_mages 6 1 0 0 1 0x0080 10 0 0 0 0 800 500 1500 0
teleport_water_mages 6 1 0 0 1 0x0080 10 0 0 0 0 800 500 1500 0
teleport_necromancer 6 1 0 0 1 0x0080 10 0 0 0 0 800 500 1500 0
teleport_sunken_tower 6 1 0 0 1 0x0080 10 0 0 0 0 800 500 1500 0
teleport_swamp_camp 6 1 0 0 1 0x0080 10 0 0 0 0 800 500 1500 0
"""
SPELLS = [line.split() for line in SPELL_ROWS.strip().splitlines()]
assert [s[0] for s in SPELLS] == [k for k, _ in RUNES]

GENERIC_BODY_NUMBERS = [f"{n:02d}" for n in list(range(1, 75)) + list(range(76, 81)) + [102]]
BODY_PRESETS = BODY_NAMED + [(f"male_{n}", f"Male{n}") for n in GENERIC_BODY_NUMBERS]
assert len(BODY_PRESETS) == 154
# CHOSEN: the count and mask columns are 0.
HEAD_PRESETS = [("head_01", "Head_01", 0), ("head_02", "Head_02", 0)] + [
    (BODY_PRESETS[p - 3][0], "Head_01", p - 2) for p in range(3, 77)]

# ---------------------------------------------------------------- output


def a(text):
    return '"' + text + '"'


def w(text):
    return 'u"' + text + '"'


def f(value):
    text = repr(float(value))
    return text + "f"


HEADER = "// Generated by tools/gen_item_tables.py; edit the lists there and run it again.\n"


def item_tables():
    out = [HEADER, '#include "mod/items/catalogue/item_tables.hpp"\n', '#include "mod/items/catalogue/table_checks.hpp"\n',
           "namespace VekMP {\n"]
    out.append("constexpr std::array<ItemCatalogEntry, 681> kItemCatalog{{")
    for r in CATALOGUE:
        out.append(f"    {{0x{r[0]:08x}u, {a(r[1])}, {a(r[2])}, {w(r[3])}, {w(r[4])}}},")
    out.append("}};\n")
    for name, rows in (("kRuneItems", RUNES), ("kArmorItems", ARMORS), ("kMeleeItems", MELEE),
                       ("kAmmunitionItems", AMMUNITION)):
        out.append(f"const std::array<ItemKeyClassEntry, {len(rows)}> {name}{{{{")
        out += [f"    {{{a(k)}, {w(c)}}}," for k, c in rows]
        out.append("}};\n")
    out.append(f"const ItemKeyClassEntry kTorchItem{{{a(TORCH[0])}, {w(TORCH[1])}}};\n")
    out.append("const std::array<RangedWeaponEntry, 26> kRangedWeapons{{")
    out += [f"    {{{a(k)}, {w(c)}, {w(v)}, {w(m)}, {x}}}," for k, c, v, m, x in RANGED]
    out.append("}};\n")
    out.append("static_assert(row_ids_match_keys(kItemCatalog), \"a catalogue id is not the hash of its key\");\n")
    out.append("constexpr std::array<ConsumableEntry, 92> kConsumables{{")
    for i, k, c, cat, commit, extra, values, portion, fa, fb in CONSUMABLES:
        vals = ", ".join(f(v) for v in values)
        out.append(f"    {{0x{i:08x}u, {a(k)}, {w(c)}, {cat}, {commit}, {extra}, {vals}, {portion}u, {f(fa)}, {f(fb)}}},")
    out.append("}};\n")
    out.append("static_assert(row_ids_match_keys(kConsumables), \"a consumable id is not the hash of its key\");\n")
    out.append("constexpr std::array<HeldItemVisualEntry, 92> kHeldItemVisuals{{")
    for i, k, mesh, (loc, rot, scale) in HELD:
        tr = ", ".join("{" + ", ".join(f(v) for v in t) + "}" for t in (loc, rot, scale))
        out.append(f"    {{0x{i:08x}u, {a(k)}, {w(mesh)}, {tr}, u\"\"}},")
    out.append("}};")
    out.append("static_assert(row_ids_match_keys(kHeldItemVisuals), \"a held-item id is not the hash of its key\");\n")
    out.append("}  // namespace VekMP\n")
    return "\n".join(out)


def action_tables():
    out = [HEADER, '#include "mod/items/catalogue/action_tables.hpp"\n', '#include "mod/items/catalogue/table_checks.hpp"\n',
           "namespace VekMP {\n"]
    out.append("constexpr std::array<AttackMontageEntry, 104> kAttackMontages{{")
    for ident, path, two, duration, hit, segs in ATTACKS:
        seg_text = ", ".join("{" + ", ".join(f(v) for v in s) + "}" for s in segs)
        out.append(f"    {{0x{ident:08x}u, {w(path)}, {two}, {f(duration)}, {f(hit[0])}, {f(hit[1])}, {{{{{seg_text}}}}}, {len(segs)}u}},")
    out.append("}};")
    out.append("static_assert(attack_paths_match_ids(kAttackMontages), \"a stored montage path does not hash to its id\");\n")
    out.append("constexpr std::array<PickupMontageEntry, 14> kPickupMontages{{")
    out += [f"    {{{w(p)}, 0x{path_hash(p):08x}u}}," for p in PICKUPS]
    out.append("}};")
    out.append("static_assert(pickup_hashes_match(kPickupMontages), \"a pickup hash does not match its path\");\n")
    out.append("const std::array<AmbientActionEntry, 118> kAmbientActions{{")
    out += [f"    {{{i}, {a(k)}, {a(p)}, {f(d)}, {fl}}}," for i, k, p, d, fl in AMBIENT]
    out.append("}};\n")
    out.append("const std::array<ActionSectionTiming, 91> kActionSectionTimings{{")
    for i, cat, e, l, x, t in SECTIONS:
        out.append(f"    {{{i}, {a(cat)}, {a(e)}, {a(l)}, {a(x)}, {', '.join(f(v) for v in t)}}},")
    out.append("}};\n")
    out.append("const std::array<SpellEntry, 27> kSpells{{")
    for n, s in enumerate(SPELLS):
        key, fa, tg, el, tier, lv, flags, d, e, ff, rng, rad, cb, h, i, j = s
        out.append(f"    {{{n + 1}, {a(key)}, {w(RUNES[n][1])}, {fa}, {tg}, {el}, {tier}, {lv}, {flags}, {f(d)}, {f(e)}, {f(ff)}, "
                   f"{f(rng)}, {f(rad)}, {cb}u, {h}u, {i}u, {j}u}},")
    out.append("}};\n")
    out.append("const std::array<BodyPresetEntry, 154> kBodyPresets{{")
    out += [f"    {{{a(k)}, {w(n)}}}," for k, n in BODY_PRESETS]
    out.append("}};\n")
    out.append("const std::array<HeadPresetEntry, 76> kHeadPresets{{")
    out += [f"    {{{a(k)}, {w(n)}, {b}, 0, 0u}}," for k, n, b in HEAD_PRESETS]
    out.append("}};\n")
    out.append("}  // namespace VekMP\n")
    return "\n".join(out)


def item_class_names():
    # Header only, without the mod's other declarations: the simulated game registers these classes
    # from the same list.
    out = [HEADER, "#pragma once\n", "#include <array>\n#include <string_view>\n", "namespace VekMP {\n",
           "// The game's item class names, ascending without regard to case.",
           f"inline constexpr std::array<std::u16string_view, {len(CLASS_NAMES)}> kItemClassNames{{"]
    out += [f"    {w(c)}," for c in CLASS_NAMES]
    out.append("};\n")
    out.append("}  // namespace VekMP\n")
    return "\n".join(out)


def sim_ambient_assets():
    """The simulated game's montage of every ambient action: long enough for the action's sections."""
    section_end = {row[0]: max(row[5]) for row in SECTIONS}
    out = [HEADER, '#include "sim/content/ambient_assets.hpp"\n', "namespace VekSim {\n",
           f"const std::array<SimAmbientAsset, {len(AMBIENT)}> kSimAmbientAssets{{{{"]
    for i, _key, path, duration, _flag in AMBIENT:
        length = max(duration, section_end.get(i, 0.0), 1.0)
        out.append(f"    {{{w(path)}, {f(length)}}},")
    out.append("}};\n")
    out.append("}  // namespace VekSim")
    return "\n".join(out) + "\n"


def main():
    outputs = {OUT_DIR / "generated_item_tables.cpp": item_tables(),
               OUT_DIR / "generated_item_class_names.hpp": item_class_names(),
               OUT_DIR / "generated_action_tables.cpp": action_tables(),
               ROOT / "sim" / "content" / "generated_ambient_assets.cpp": sim_ambient_assets()}
    check = "--check" in sys.argv[1:]
    stale = []
    for path, text in outputs.items():
        current = path.read_text() if path.exists() else None
        if current != text:
            stale.append(path)
            if not check:
                path.write_text(text)
    if check and stale:
        for path in stale:
            print(f"{path.relative_to(ROOT)} is not current: run tools/gen_item_tables.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
